/*
 * Stands in for several C library file calls so that a test can see their order. Each wrapper at
 * the end first records an event through NoteFd or NoteAt, then forwards its arguments unchanged
 * to the real function held in TReal. Recording goes into one process-wide list that a TSyncTrace
 * empties and switches on, so traces must not overlap: a second one clears the first one's events,
 * and whichever ends first stops both.
 */
#include "support/sync_trace.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace testing_support {
namespace {

std::atomic<bool> gTracing{false};
std::mutex gMutex;
std::vector<TSyncEvent> gEvents;

// The event is added before the real call runs, so a call that then fails is listed too. A null
// `st` leaves device and inode at 0.
void Note(const char* call, const struct stat* st, const char* name) {
  if (!gTracing.load()) return;
  TSyncEvent event;
  event.Call = call;
  if (st != nullptr) {
    event.Device = st->st_dev;
    event.Inode = st->st_ino;
  }
  // Keeps what follows the last slash: "a/b/new" is noted as "new", and a name without a slash is
  // kept whole.
  if (name != nullptr) {
    const char* slash = name;
    for (const char* p = name; *p != '\0'; ++p) {
      if (*p == '/') slash = p + 1;
    }
    event.Name = slash;
  }
  const std::lock_guard<std::mutex> lock(gMutex);
  gEvents.push_back(event);
}

void NoteFd(const char* call, int fd) {
  // Checked here as well as in Note, which spares the fstat when no trace is running.
  if (!gTracing.load()) return;
  struct stat st {};
  Note(call, ::fstat(fd, &st) == 0 ? &st : nullptr, nullptr);
}

void NoteAt(const char* call, int folder, const char* from, const char* to) {
  if (!gTracing.load()) return;
  struct stat st {};
  // The file is looked up before the call because afterwards `from` may no longer name it. Not
  // following links identifies a symbolic link itself, which is what a rename or removal acts on.
  Note(call, ::fstatat(folder, from, &st, AT_SYMLINK_NOFOLLOW) == 0 ? &st : nullptr, to);
}

template <typename T>
T Next(const char* name) {
  // RTLD_NEXT searches the objects after this one; a default lookup could find the wrapper below,
  // which would then call itself without end.
  return reinterpret_cast<T>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

TSyncTrace::TSyncTrace() {
  const std::lock_guard<std::mutex> lock(gMutex);
  gEvents.clear();
  gTracing.store(true);
}

// The events stay in the list until the next trace starts.
TSyncTrace::~TSyncTrace() { gTracing.store(false); }

std::vector<TSyncEvent> TSyncTrace::Events() const {
  const std::lock_guard<std::mutex> lock(gMutex);
  // Returns a copy made under the lock, so other threads may go on adding events.
  return gEvents;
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
};

// Made at its first use, which a constructor before main may ask for, too.
const TReal& Real() {
  // A function-local static is ready even when another file's constructor calls a wrapper before
  // this file's globals are set up.
  static const TReal real;
  return real;
}
// Binding this reference runs the lookups during static initialisation at the latest.
const TReal& gReal = Real();

}  // namespace

extern "C" {

int fsync(int fd) {
  NoteFd("fsync", fd);
  return Real().Fsync(fd);
}

int renameat(int oldFolder, const char* oldName, int newFolder, const char* newName) {
  NoteAt("rename", oldFolder, oldName, newName);
  return Real().Renameat(oldFolder, oldName, newFolder, newName);
}

int linkat(int oldFolder, const char* oldName, int newFolder, const char* newName, int flags) {
  NoteAt("link", oldFolder, oldName, newName);
  return Real().Linkat(oldFolder, oldName, newFolder, newName, flags);
}

int unlinkat(int folder, const char* name, int flags) {
  // The name serves twice: to find the file and as the name recorded.
  NoteAt("unlink", folder, name, name);
  return Real().Unlinkat(folder, name, flags);
}

ssize_t pwrite(int fd, const void* from, size_t count, off_t offset) {
  NoteFd("pwrite", fd);
  return Real().Pwrite(fd, from, count, offset);
}

ssize_t pwrite64(int fd, const void* from, size_t count, off64_t offset) {
  // Noted as "pwrite" too, so a trace reads the same whichever variant the caller was built to
  // use.
  NoteFd("pwrite", fd);
  return Real().Pwrite64(fd, from, count, offset);
}

}  // extern "C"
