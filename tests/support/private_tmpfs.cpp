#include "support/private_tmpfs.h"

#include <errno.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace {

// Mount namespaces belong to threads; the one this thread is in, by inode, or 0.
ino_t CurrentNamespace() {
  struct stat st {};
  return ::stat("/proc/thread-self/ns/mnt", &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// Enters a mount namespace of our own unless this thread is already in the one made here (a
// forked child that made its own again is not).
int EnterPrivateMounts() {
  static ino_t made = 0;
  if (made != 0 && CurrentNamespace() == made) return 0;
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  // A copied mount that is shared still propagates to its peers outside, as / is shared on a
  // systemd machine: made private first, nothing mounted here leaves the namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  made = CurrentNamespace();
  return 0;
}

namespace {

[[noreturn]] void Fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

}  // namespace

TPrivateTmpfs::TPrivateTmpfs(const std::string& dir, std::size_t kib) : dir_(dir) {
  if (const int error = EnterPrivateMounts()) Fail("cannot enter a mount namespace", error);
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

bool TPrivateTmpfs::Available() { return ::geteuid() == 0 && EnterPrivateMounts() == 0; }

}  // namespace testing_support
