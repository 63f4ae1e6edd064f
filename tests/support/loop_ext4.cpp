/*
 * Builds an ext4 file system in an image file, mounts it through a loop device and unmounts it on
 * destruction. The constructor works in a fixed order: private mounts first, then the image is
 * sized and formatted, then a loop device is bound to it and mounted on the folder. A step that
 * fails throws std::runtime_error, with the system's error text except for mkfs.ext4, where only
 * the exit status is known. The static check tries the prerequisites beforehand and returns a
 * reason instead of throwing.
 */
#include "support/loop_ext4.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/private_tmpfs.h"

namespace testing_support {
namespace {

// Takes the error as a number, so a caller can save errno before a close overwrites it.
[[noreturn]] void Fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

// Binds `image` to a free loop device, which lets go of it once the last user (the mount) does;
// returns the device's descriptor. Another process may take the same free device first: then the
// next one.
int BindLoopDevice(const std::string& image, std::string& device) {
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) Fail("cannot open /dev/loop-control", errno);
  const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (file < 0) Fail("cannot open " + image, errno);
  int error = EBUSY;
  int loop = -1;
  // Only EBUSY from LOOP_CONFIGURE leads to another round; after 20 of those the EBUSY is what
  // gets reported.
  for (int attempt = 0; attempt < 20 && loop < 0; ++attempt) {
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      error = errno;
      break;
    }
    device = "/dev/loop" + std::to_string(number);
    loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) {
      error = errno;
      break;
    }
    loop_config config{};
    // The kernel takes its own reference to the image here, so `file` can be closed below.
    config.fd = static_cast<unsigned>(file);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop, LOOP_CONFIGURE, &config) != 0) {
      error = errno;
      ::close(loop);
      loop = -1;
      if (error != EBUSY) break;
    }
  }
  ::close(file);
  ::close(control);
  if (loop < 0) Fail("cannot bind " + image + " to a loop device", error);
  return loop;
}

}  // namespace

std::string TLoopExt4::LoopDeviceMissing() {
  if (::geteuid() != 0) return "not root";
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return std::string("/dev/loop-control: ") + std::strerror(errno);
  const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
  const int error = errno;
  ::close(control);
  if (number < 0) return std::string("no free loop device: ") + std::strerror(error);
  const std::string device = "/dev/loop" + std::to_string(number);
  if (::access(device.c_str(), R_OK | W_OK) != 0) return device + ": " + std::strerror(errno);
  if (const int mounts = EnterPrivateMounts()) {
    return std::string("no private mounts: ") + std::strerror(mounts);
  }
  return "";
}

TLoopExt4::TLoopExt4(const std::string& image, const std::string& dir, std::size_t kib,
                     std::size_t blockBytes)
    : dir_(dir) {
  if (const int error = EnterPrivateMounts()) Fail("cannot enter a mount namespace", error);
  const int file = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) Fail("cannot make " + image, errno);
  // Sets the length without writing data: 4096 KiB gives a sparse file of 4194304 bytes.
  const int sized = ::ftruncate(file, static_cast<off_t>(kib) * 1024);
  const int sizeError = errno;
  ::close(file);
  if (sized != 0) Fail("cannot size " + image, sizeError);
  const std::string command =
      "mkfs.ext4 -q -F -m 0 -b " + std::to_string(blockBytes) + " '" + image + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("mkfs.ext4 failed on " + image + " (is e2fsprogs installed?)");
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) Fail("cannot make " + dir, errno);
  std::string device;
  // Must stay open until the mount: with autoclear, closing the last descriptor earlier would
  // unbind the image.
  const int loop = BindLoopDevice(image, device);
  const int mounted = ::mount(device.c_str(), dir.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr);
  const int mountError = errno;
  ::close(loop);  // the mount holds the device now; unmounted, it lets the image go
  if (mounted != 0) Fail("cannot mount " + device + " on " + dir, mountError);
}

TLoopExt4::~TLoopExt4() {
  // A plain unmount fails while a file is still open; the detach hides the mount at once and
  // completes when the last user is gone.
  if (::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace testing_support
