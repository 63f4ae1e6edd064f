#include "support/private_tmpfs.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace testing_support {

namespace {

// Mount namespaces belong to threads; the one this thread is in, by inode, or 0.
ino_t CurrentNamespace() {
  struct stat st {};
  return ::stat("/proc/thread-self/ns/mnt", &st) == 0 ? st.st_ino : 0;
}

// Enters a mount namespace of our own unless this thread is already in the one made here (a
// forked child that made its own again is not); returns 0 or the system's error.
int EnterPrivateNamespace() {
  static ino_t made = 0;
  if (made != 0 && CurrentNamespace() == made) return 0;
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  // A copied mount that is shared still propagates to its peers outside, as / is shared on a
  // systemd machine: made private first, nothing mounted here leaves the namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  made = CurrentNamespace();
  return 0;
}

[[noreturn]] void Fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

}  // namespace

TPrivateTmpfs::TPrivateTmpfs(const std::string& dir, std::size_t kib) : dir_(dir) {
  if (const int error = EnterPrivateNamespace()) Fail("cannot enter a mount namespace", error);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) Fail("cannot make " + dir, errno);
  const std::string options = "size=" + std::to_string(kib) + "k,mode=755";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    Fail("cannot mount a tmpfs on " + dir, errno);
  }
}

TPrivateTmpfs::~TPrivateTmpfs() {
  // A file a test still holds open keeps the mount busy; detached, it goes once that closes.
  if (::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool TPrivateTmpfs::Available() { return ::geteuid() == 0 && EnterPrivateNamespace() == 0; }

namespace {

// Where mkfs.ext4 lies: PATH may leave out the sbin folders.
const char* Mkfs() {
  for (const char* path : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

// Runs mkfs.ext4 on the image quietly; 0 when it made the file system.
int MakeExt4(const std::string& image, std::size_t blockBytes) {
  if (Mkfs() == nullptr) return ENOENT;
  std::vector<std::string> args = {Mkfs(), "-q", "-F", image};
  if (blockBytes != 0) args.insert(args.end() - 1, {"-m", "0", "-b", std::to_string(blockBytes)});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, Mkfs(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return spawned;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return errno;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EIO;
}

// Binds the image to a free loop device that frees itself once nothing holds it: the returned
// descriptor until the mount, the mount until it is unmounted. Other tests take devices at the
// same time: a device taken between the question and the binding is asked for again.
int BindLoopDevice(const std::string& image, std::string& device) {
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) Fail("cannot open /dev/loop-control", errno);
  const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (backing < 0) {
    ::close(control);
    Fail("cannot open " + image, errno);
  }
  int error = EBUSY;
  int loop = -1;
  for (int attempt = 0; attempt < 100 && error == EBUSY; ++attempt) {
    if (attempt > 0) ::usleep(10000);
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      error = errno;
      break;
    }
    device = "/dev/loop" + std::to_string(number);
    loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) {
      error = errno == ENOENT ? EBUSY : errno;
      continue;
    }
    loop_config config{};
    config.fd = static_cast<unsigned>(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    error = ::ioctl(loop, LOOP_CONFIGURE, &config) == 0 ? 0 : errno;
    if (error != 0) {
      ::close(loop);
      loop = -1;
    }
  }
  ::close(backing);
  ::close(control);
  if (error != 0) Fail("cannot bind a loop device", error);
  return loop;
}

}  // namespace

TPrivateExt4::TPrivateExt4(const std::string& dir, std::size_t kib, std::size_t blockBytes)
    : dir_(dir) {
  if (const int error = EnterPrivateNamespace()) Fail("cannot enter a mount namespace", error);
  const std::string image = dir + ".img";
  const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("cannot make " + image, errno);
  const int sized = ::ftruncate(fd, static_cast<off_t>(kib) * 1024) == 0 ? 0 : errno;
  ::close(fd);
  if (sized != 0) Fail("cannot size " + image, sized);
  if (const int error = MakeExt4(image, blockBytes)) Fail("mkfs.ext4 failed on " + image, error);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) Fail("cannot make " + dir, errno);
  std::string device;
  const int loop = BindLoopDevice(image, device);
  const int mounted = ::mount(device.c_str(), dir.c_str(), "ext4", MS_NOSUID | MS_NODEV, "");
  const int error = errno;
  ::close(loop);  // without a mount, the device is free again
  if (mounted != 0) Fail("cannot mount " + device + " on " + dir, error);
}

TPrivateExt4::~TPrivateExt4() {
  if (::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool TPrivateExt4::Available() {
  if (!TPrivateTmpfs::Available()) return false;
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return false;
  ::close(control);
  return Mkfs() != nullptr;
}

TPrivateFileSystem::TPrivateFileSystem(const std::string& kind, const std::string& dir,
                                       std::size_t kib) {
  if (kind == "tmpfs") tmpfs_.emplace(dir, kib);
  if (kind == "ext4") ext4_.emplace(dir, kib);
}

std::string TPrivateFileSystem::Missing(const std::string& kind) {
  if (kind == "tmpfs" && !TPrivateTmpfs::Available()) return "needs root and a mount namespace";
  if (kind == "ext4" && !TPrivateExt4::Available()) return "no loop device here";
  return "";
}

}  // namespace testing_support
