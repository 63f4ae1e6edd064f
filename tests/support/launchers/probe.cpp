// probe openat2|descriptors program args...
//
// Writes to standard error one line about what the program is about to meet, then runs it, so a
// test sees both the conditions a launcher made and the tool working under them:
//   openat2      "openat2: N", the errno of an openat2 call that should succeed (0 when it did)
//   descriptors  "descriptors:" and " N=TARGET" for every descriptor from 3 up that is open
// Exit status 2 for a wrong usage, 127 when the program cannot be started.

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string Openat2Report() {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  const int error = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(static_cast<int>(fd));
  return "openat2: " + std::to_string(error);
}

// Asks each number in turn rather than reading /proc/self/fd, which would open one more.
std::string DescriptorsReport() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t last = limit.rlim_cur < 65536 ? limit.rlim_cur : 65536;
  std::string report = "descriptors:";
  for (rlim_t fd = 3; fd < last; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) == -1) continue;
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    report += " " + std::to_string(fd) + "=" + std::string(target, n > 0 ? n : 0);
  }
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode != "openat2" && mode != "descriptors") || argc < 3) {
    std::fprintf(stderr, "usage: probe openat2|descriptors program args...\n");
    return 2;
  }
  const std::string line = (mode == "openat2" ? Openat2Report() : DescriptorsReport()) + "\n";
  if (::write(2, line.data(), line.size()) < 0) return 2;
  ::execvp(argv[2], argv + 2);
  std::fprintf(stderr, "probe: cannot run %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
