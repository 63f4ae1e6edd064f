#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace testing_support {

// A tmpfs of `kib` KiB mounted on `dir` (made when missing), seen only by this test's process and
// the tools it starts: the calling thread first enters a mount namespace of its own, once, with
// every mount in it private, so nothing mounted here reaches the rest of the machine. Unmounted
// by the destructor; the namespace ends with the process. Raises std::runtime_error when the
// system refuses; tests that need one skip unless Available().
class TPrivateTmpfs {
 public:
  TPrivateTmpfs(const std::string& dir, std::size_t kib);
  ~TPrivateTmpfs();
  TPrivateTmpfs(const TPrivateTmpfs&) = delete;
  TPrivateTmpfs& operator=(const TPrivateTmpfs&) = delete;

  // Whether a private tmpfs can be made here: running as root and allowed a mount namespace. The
  // first call enters the namespace.
  static bool Available();

 private:
  std::string dir_;
};

// An ext4 file system of `kib` KiB (at least 4096) in the image file `dir` + ".img", loop-mounted
// on `dir` in the same private mount namespace: for promises about files that must hold on a real
// file system, not only on tmpfs. With `blockBytes` (1024, 4096) its blocks are of that size and
// none is kept for root (mkfs.ext4 -b, -m 0), as a disk made to fill; without, mkfs.ext4 chooses.
// Unmounted by the destructor, which frees the loop device; the image file stays for whoever
// removes `dir`'s folder. Raises std::runtime_error when the system refuses; tests that need one
// skip unless Available().
class TPrivateExt4 {
 public:
  TPrivateExt4(const std::string& dir, std::size_t kib, std::size_t blockBytes = 0);
  ~TPrivateExt4();
  TPrivateExt4(const TPrivateExt4&) = delete;
  TPrivateExt4& operator=(const TPrivateExt4&) = delete;

  // Whether a loop device can be had and mkfs.ext4 run, besides what a private tmpfs needs.
  static bool Available();

 private:
  std::string dir_;
};

// A private tmpfs or ext4 (as above) of `kib` KiB on `dir` by its name, "tmpfs" or "ext4", for a
// test that runs on each in turn; any other name mounts nothing (the test's own folder).
class TPrivateFileSystem {
 public:
  TPrivateFileSystem(const std::string& kind, const std::string& dir, std::size_t kib);

  // Why the file system `kind` cannot be had here, the reason to skip for ("needs root and a mount
  // namespace", "no loop device here"); empty when it can, and for any other name.
  static std::string Missing(const std::string& kind);

 private:
  std::optional<TPrivateTmpfs> tmpfs_;
  std::optional<TPrivateExt4> ext4_;
};

}  // namespace testing_support
