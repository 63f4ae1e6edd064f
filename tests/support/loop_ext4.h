#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

// A fresh ext4 file system of `kib` KiB with blocks of `blockBytes` (mkfs.ext4 -q -F -m 0 -b),
// held in an image file and mounted on `dir` (made when missing) through a loop device, in the
// private mounts of EnterPrivateMounts(): what tests promise about files on a real disk. Unmounted
// by the destructor, and the loop device let go with it. Raises std::runtime_error when it cannot
// be made; tests that need one skip where LoopDeviceMissing() names a reason.
class TLoopExt4 {
 public:
  TLoopExt4(const std::string& image, const std::string& dir, std::size_t kib,
            std::size_t blockBytes);
  ~TLoopExt4();
  TLoopExt4(const TLoopExt4&) = delete;
  TLoopExt4& operator=(const TLoopExt4&) = delete;

  // Why no loop device can be made here (not root, no /dev/loop-control, no private mounts), or
  // empty when one can.
  static std::string LoopDeviceMissing();

 private:
  std::string dir_;
};

}  // namespace testing_support
