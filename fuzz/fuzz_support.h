#pragma once

// Shared pieces of the fuzz targets: a private scratch folder, files refilled per input, default
// libFuzzer flags and a report that stops the run on a broken invariant.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace fuzzsupport {

// Where Fail writes: standard error, or a copy of it kept before standard error was silenced.
inline int& ReportFd() {
  static int fd = 2;
  return fd;
}

// A broken invariant: says which one, then aborts so libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const std::string& what) {
  const std::string line = "INVARIANT BROKEN: " + what + "\n";
  if (::write(ReportFd(), line.data(), line.size()) < 0) {
    // Nothing else can take the message; the abort still tells.
  }
  std::abort();
}

#define FUZZ_CHECK(condition, what)              \
  do {                                           \
    if (!(condition)) ::fuzzsupport::Fail(what); \
  } while (false)

// Puts `flags` in front of the command-line flags, so the ones typed by hand still win.
inline void AddDefaultFlags(int* argc, char*** argv, const std::vector<const char*>& flags) {
  static std::vector<char*> merged;
  merged.clear();
  merged.push_back((*argv)[0]);
  for (const char* flag : flags) merged.push_back(const_cast<char*>(flag));
  for (int i = 1; i < *argc; ++i) merged.push_back((*argv)[i]);
  merged.push_back(nullptr);
  *argc = static_cast<int>(merged.size()) - 1;
  *argv = merged.data();
}

// The memory caps every target runs with unless told otherwise: a single request above 2 GiB or a
// resident size above 2 GiB is a finding.
inline const std::vector<const char*>& MemoryFlags() {
  static const std::vector<const char*> flags = {"-rss_limit_mb=2048", "-malloc_limit_mb=2048"};
  return flags;
}

inline void RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* dir = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(dir);
      for (const std::string& name : names) RemoveTree(path + "/" + name);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// The allocator returns null for a request above 2047 MiB, before libFuzzer's -malloc_limit_mb=2048
// would count it as a finding. ASAN_OPTIONS adds to these.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=2047";
}

// A folder of its own under $TMPDIR (or /tmp), made once per process and removed at exit.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/morvex-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot make the scratch folder");
    return pattern;
  }();
  static const bool cleanup = [] {
    std::atexit([] { RemoveTree(dir); });
    return true;
  }();
  (void)cleanup;
  return dir;
}

// Names in `path`, "." and ".." left out, sorted.
inline std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every path below `path` (relative to it), folders included.
inline void ListTree(const std::string& path, const std::string& prefix,
                     std::vector<std::string>& out) {
  for (const std::string& name : ListDir(path)) {
    out.push_back(prefix + name);
    struct stat st;
    const std::string full = path + "/" + name;
    if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      ListTree(full, prefix + name + "/", out);
    }
  }
}

inline std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A regular file in the scratch folder whose whole content is replaced per input.
inline void WriteWholeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot create " + path);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) Fail("cannot write " + path);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

inline std::int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

constexpr const char* TempPrefix = ".morvextexture-";

}  // namespace fuzzsupport

// ASan's own operator new reports a refused request as a fatal error even with
// allocator_may_return_null=1, where the program expects std::bad_alloc (and so EOutOfMemory).
// These forward to malloc, which ASan still checks, and throw as the standard library does.
// Included by exactly one file of each target.
namespace fuzzsupport {

// The largest single request: at most the cap of __asan_default_options, applied here so a refused
// request logs no warning. A target may lower it; reserving (and freeing) gigabytes costs ASan
// time in shadow memory even when the pages stay untouched.
inline std::size_t& RequestCap() {
  static std::size_t cap = std::size_t{2047} << 20;
  return cap;
}

inline void* Allocate(std::size_t size) {
  if (size > RequestCap()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

inline void* AllocateAligned(std::size_t size, std::align_val_t align) {
  if (size > RequestCap()) throw std::bad_alloc();
  void* p = nullptr;
  const auto alignment = std::max(static_cast<std::size_t>(align), sizeof(void*));
  if (::posix_memalign(&p, alignment, size == 0 ? 1 : size) == 0) return p;
  throw std::bad_alloc();
}

}  // namespace fuzzsupport

void* operator new(std::size_t size) { return fuzzsupport::Allocate(size); }
void* operator new[](std::size_t size) { return fuzzsupport::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return size > fuzzsupport::RequestCap() ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return size > fuzzsupport::RequestCap() ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return fuzzsupport::AllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return fuzzsupport::AllocateAligned(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return fuzzsupport::AllocateAligned(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return fuzzsupport::AllocateAligned(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
