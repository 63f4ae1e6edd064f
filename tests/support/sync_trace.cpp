/*
 * Puts its own versions of seven C library calls in front of the real ones, so a test can read
 * back their order or interfere with them. Each wrapper identifies the file or folder through
 * NoteFd, NoteAt or NoteMade, and these hand it to Note, which records the event under gMutex and
 * answers with an errno. On 0 the wrapper goes on to the real function held by Real(); otherwise
 * it returns -1. TSyncTrace objects hold no state of their own: they switch and configure the
 * globals here, so two must not live at once.
 */
#include "support/sync_trace.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

namespace testing_support {
namespace {

struct TFailure {
  std::string Call;
  dev_t Device;
  ino_t Inode;
  int Error;
  std::string After;
  bool Armed;  // a call `After` was noted
};

// A size gEvents cannot reach, so the comparison in Note stays false until EndAt sets a real
// index.
constexpr std::size_t NoEnd = static_cast<std::size_t>(-1);

// Atomic because it is read before gMutex is taken: with no trace alive a call costs one load and
// no lock.
std::atomic<bool> gTracing{false};
std::mutex gMutex;  // guards what follows
std::vector<TSyncEvent> gEvents;
std::size_t gEndAt = NoEnd;
int gEndSignal = 0;
std::vector<TFailure> gFailures;

// Notes the call; returns the errno it is to fail with, or 0 when it is to be made.
int Note(const char* call, const struct stat* st, const char* name) {
  if (!gTracing.load()) return 0;
  TSyncEvent event;
  event.Call = call;
  if (st != nullptr) {
    event.Device = st->st_dev;
    event.Inode = st->st_ino;
  }
  if (name != nullptr) {
    const char* slash = name;
    // Keeps what follows the last slash: "a/b/cat.rtc" is noted as "cat.rtc".
    for (const char* p = name; *p != '\0'; ++p) {
      if (*p == '/') slash = p + 1;
    }
    event.Name = slash;
  }
  int error = 0;
  int signal = 0;
  {
    const std::lock_guard<std::mutex> lock(gMutex);
    // The size before the append is this event's index: with EndAt(2, ...) the third call finds
    // two events and matches.
    if (gEvents.size() == gEndAt) {
      // Nothing is noted from here on: the interrupt clean-up's own calls must not take the lock.
      gTracing.store(false);
      signal = gEndSignal;
    }
    // Matched before the arming below, so a call that is its own `After` does not fail itself,
    // only later ones do. If several entries match, the last one's error wins.
    for (TFailure& f : gFailures) {
      if (f.Armed && f.Call == event.Call && f.Device == event.Device && f.Inode == event.Inode) {
        error = f.Error;
      }
    }
    for (TFailure& f : gFailures) {
      f.Armed = f.Armed || f.After == event.Call || f.After == event.Call + " " + event.Name;
    }
    gEvents.push_back(event);
  }
  // Raised with the lock released. If the signal is blocked or its handler returns, the call
  // carries on with `error` as decided above.
  if (signal != 0) ::raise(signal);
  return error;
}

int NoteFd(const char* call, int fd) {
  if (!gTracing.load()) return 0;
  struct stat st {};
  return Note(call, ::fstat(fd, &st) == 0 ? &st : nullptr, nullptr);
}

// Must run before the real call, since a rename or unlink takes `from` away. A symbolic link is
// identified as itself, not its target.
int NoteAt(const char* call, int folder, const char* from, const char* to) {
  if (!gTracing.load()) return 0;
  struct stat st {};
  return Note(call, ::fstatat(folder, from, &st, AT_SYMLINK_NOFOLLOW) == 0 ? &st : nullptr, to);
}

// A folder about to be made at `path` (relative to `folder`): noted with the folder that will hold
// it.
int NoteMade(int folder, const char* path) {
  if (!gTracing.load()) return 0;
  std::string holder = path;
  const std::size_t slash = holder.rfind('/');
  // "a/b" gives "a", "/b" gives "/", and "b" gives ".", which fstatat resolves against `folder`.
  holder = slash == std::string::npos ? "." : slash == 0 ? "/" : holder.substr(0, slash);
  struct stat st {};
  return Note("mkdir", ::fstatat(folder, holder.c_str(), &st, 0) == 0 ? &st : nullptr, path);
}

template <typename T>
T Next(const char* name) {
  // RTLD_NEXT skips this binary's own definitions; a plain lookup could return the wrapper, which
  // would then call itself without end.
  return reinterpret_cast<T>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

TSyncTrace::TSyncTrace() {
  const std::lock_guard<std::mutex> lock(gMutex);
  gEvents.clear();
  gEndAt = NoEnd;
  gFailures.clear();
  // Switched on last, so no call is noted against a previous trace's end or failures.
  gTracing.store(true);
}

TSyncTrace::~TSyncTrace() {
  gTracing.store(false);
  const std::lock_guard<std::mutex> lock(gMutex);
  gEndAt = NoEnd;
  gFailures.clear();
}

std::vector<TSyncEvent> TSyncTrace::Events() const {
  const std::lock_guard<std::mutex> lock(gMutex);
  return gEvents;
}

// An index already passed has no effect, because the event count only grows during a trace.
void TSyncTrace::EndAt(std::size_t event, int signal) {
  const std::lock_guard<std::mutex> lock(gMutex);
  gEndAt = event;
  gEndSignal = signal;
}

void TSyncTrace::Fail(const std::string& call, dev_t device, ino_t inode, int error,
                      const std::string& after) {
  const std::lock_guard<std::mutex> lock(gMutex);
  // With no `after` the entry starts armed. It stays listed until the trace ends, so it can fail
  // several calls.
  gFailures.push_back({call, device, inode, error, after, after.empty()});
}

void IdentityOf(const std::string& path, dev_t& device, ino_t& inode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st = {};
  device = st.st_dev;
  inode = st.st_ino;
}

}  // namespace testing_support

using testing_support::Next;
using testing_support::NoteAt;
using testing_support::NoteFd;
using testing_support::NoteMade;

namespace {

// The C library's own functions, looked up before main: the interrupt clean-up calls unlinkat and
// ftruncate from a signal handler, where dlsym must not run.
struct TReal {
  int (*Fsync)(int) = Next<int (*)(int)>("fsync");
  int (*Renameat)(int, const char*, int,
                  const char*) = Next<int (*)(int, const char*, int, const char*)>("renameat");
  int (*Linkat)(int, const char*, int, const char*,
                int) = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
  int (*Unlinkat)(int, const char*, int) = Next<int (*)(int, const char*, int)>("unlinkat");
  ssize_t (*Pwrite)(int, const void*, size_t,
                    off_t) = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  ssize_t (*Pwrite64)(int, const void*, size_t,
                      off64_t) = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  int (*Mkdirat)(int, const char*, mode_t) = Next<int (*)(int, const char*, mode_t)>("mkdirat");
};

// Made at its first use, which a constructor before main may ask for, too.
const TReal& Real() {
  static const TReal real;
  return real;
}
// Forces the lookups during static initialisation even if nothing has called a wrapper yet. The
// wrappers use Real() instead, as this reference may still be unset when an earlier constructor
// calls them.
const TReal& gReal = Real();

int FailWith(int error) {
  errno = error;
  return -1;
}

}  // namespace

extern "C" {

int fsync(int fd) {
  if (const int error = NoteFd("fsync", fd)) return FailWith(error);
  return Real().Fsync(fd);
}

int renameat(int oldFolder, const char* oldName, int newFolder, const char* newName) {
  if (const int error = NoteAt("rename", oldFolder, oldName, newName)) return FailWith(error);
  return Real().Renameat(oldFolder, oldName, newFolder, newName);
}

int linkat(int oldFolder, const char* oldName, int newFolder, const char* newName, int flags) {
  if (const int error = NoteAt("link", oldFolder, oldName, newName)) return FailWith(error);
  return Real().Linkat(oldFolder, oldName, newFolder, newName, flags);
}

int unlinkat(int folder, const char* name, int flags) {
  if (const int error = NoteAt("unlink", folder, name, name)) return FailWith(error);
  return Real().Unlinkat(folder, name, flags);
}

ssize_t pwrite(int fd, const void* from, size_t count, off_t offset) {
  if (const int error = NoteFd("pwrite", fd)) return FailWith(error);
  return Real().Pwrite(fd, from, count, offset);
}

// Noted under the same name as pwrite, so events and failures do not depend on which of the two
// the caller was built to use.
ssize_t pwrite64(int fd, const void* from, size_t count, off64_t offset) {
  if (const int error = NoteFd("pwrite", fd)) return FailWith(error);
  return Real().Pwrite64(fd, from, count, offset);
}

int mkdir(const char* path, mode_t mode) {
  if (const int error = NoteMade(AT_FDCWD, path)) return FailWith(error);
  return Real().Mkdirat(AT_FDCWD, path, mode);
}

int mkdirat(int folder, const char* path, mode_t mode) {
  if (const int error = NoteMade(folder, path)) return FailWith(error);
  return Real().Mkdirat(folder, path, mode);
}

}  // extern "C"
