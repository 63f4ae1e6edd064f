#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

// Makes the calling thread's mounts its own, once: a mount namespace of its own, with every mount
// in it private, so nothing mounted there reaches the rest of the machine. Returns 0 or the
// system's error.
int EnterPrivateMounts();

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

}  // namespace testing_support
