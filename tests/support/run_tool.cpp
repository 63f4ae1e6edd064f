#include "support/run_tool.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <stdexcept>

#include "output/interrupts.h"
#include "support/unprivileged.h"

namespace testing_support {

std::string WithoutProgress(const std::string& text) {
  static const std::regex progress(
      R"(\d+ out of \d+\(\d+ %\) Approx time left: \d+ (seconds|minutes)\r\n)");
  return std::regex_replace(text, progress, "");
}

std::string ToolPath() {
  char resolved[PATH_MAX];
  if (::realpath(TOOL_PATH, resolved) == nullptr) return TOOL_PATH;
  return resolved;
}

namespace {

// Keeps the first `count` processors of those the process may run on.
void PinToCores(int count) {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
  cpu_set_t kept;
  CPU_ZERO(&kept);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &kept);
      ++taken;
    }
  }
  ::sched_setaffinity(0, sizeof kept, &kept);
}

// Where one stream of the tool is collected: the tool writes into `Write`, the test reads `Read`.
// Both ends are close-on-exec, so the tool holds only the copy put in place of its stream.
struct TCollector {
  int Read = -1;
  int Write = -1;
};

TCollector Collector(TSink sink) {
  if (sink == TSink::Socket) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    return {ends[0], ends[1]};
  }
  if (sink != TSink::Terminal) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    return {pipeEnds[0], pipeEnds[1]};
  }
  TCollector ends;
  if (::openpty(&ends.Read, &ends.Write, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
  }
  // Raw: no LF becomes CR LF, no byte is taken as a signal or an edit.
  termios mode{};
  ::tcgetattr(ends.Write, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(ends.Write, TCSANOW, &mode);
  ::fcntl(ends.Read, F_SETFD, FD_CLOEXEC);
  ::fcntl(ends.Write, F_SETFD, FD_CLOEXEC);
  return ends;
}

// Leaves descriptors 3 to `last` open on /dev/null across exec and closes every one above, so
// the tool holds what the options ask for and nothing the test process was given by its own
// parent (ctest leaves its log open, for one).
void LeaveDescriptorsOpen(int last) {
  last = std::max(last, 2);
  if (last >= 3) {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 3; fd <= last; ++fd) {
      if (fd != null) ::dup2(null, fd);
    }
  }
  const auto first = static_cast<unsigned>(last + 1);
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  for (rlim_t fd = first; fd < limit.rlim_cur; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

std::vector<std::string> NoOpenat2Launcher(const std::string& errorName) {
  return {NO_OPENAT2_PATH, errorName};
}

ToolResult RunTool(const std::vector<std::string>& arguments, const std::string& cwd,
                   const RunOptions& options) {
  const TCollector out = Collector(options.Out);
  // A pipe of one page holds some 80 progress lines: however slowly this process gets to read,
  // the tool cannot run far past the text a signal waits for, nor far past where this process
  // stops reading.
  const bool closesEarly = options.CloseOutAfter != std::numeric_limits<std::size_t>::max();
  if ((!options.SignalAfter.empty() || closesEarly) && options.Out == TSink::Pipe) {
    ::fcntl(out.Write, F_SETPIPE_SZ, 4096);
  }
  const TCollector err = Collector(options.Err);
  const std::string tool = options.Program.empty() ? ToolPath() : options.Program;
  std::vector<char*> argv;
  for (const auto& a : options.Launcher) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    const auto route = [&](int fd, TSink sink, int collectorEnd) {
      switch (sink) {
        case TSink::Pipe:
        case TSink::Terminal:
        case TSink::Socket:
          ::dup2(collectorEnd, fd);
          break;
        case TSink::IntoOut:
          ::dup2(out.Write, fd);
          break;
        case TSink::DevFull:
          ::dup2(::open("/dev/full", O_WRONLY | O_CLOEXEC), fd);
          break;
        case TSink::Closed:
          ::close(fd);
          break;
      }
    };
    route(1, options.Out, out.Write);
    route(2, options.Err, err.Write);
    const sigset_t interrupts = output::CleanupSignals();
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
      if (signalNumber == SIGPIPE || signalNumber == SIGXFSZ ||
          sigismember(&interrupts, signalNumber) == 1) {
        ::signal(signalNumber, SIG_DFL);
      }
    }
    for (const auto& [name, value] : options.Env) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    if (options.OneCore) PinToCores(1);
    if (options.Cores > 0) PinToCores(options.Cores);
    LeaveDescriptorsOpen(options.InheritedUpTo);  // before a descriptor limit, which may be lower
    for (const TOpenedFile& file : options.Opened) {
      const int fd = ::open(file.Path.c_str(), file.Flags, 0666);  // kept across exec
      if (fd < 0 || ::dup2(fd, file.Fd) != file.Fd) ::_exit(126);
      if (fd != file.Fd) ::close(fd);
    }
    if (options.LimitResource >= 0) {
      const rlimit limit{options.Limit, options.Limit};
      if (::setrlimit(options.LimitResource, &limit) != 0) ::_exit(CannotLimit);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (options.Unprivileged && !BecomeUnprivileged()) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // A terminal's reader sees EIO instead of an end of file once the tool's last copy is closed.
  ::close(out.Write);
  ::close(err.Write);
  ToolResult result;
  bool signalled = options.SignalAfter.empty();
  pollfd fds[2] = {{out.Read, POLLIN, 0}, {err.Read, POLLIN, 0}};
  int open = 2;
  char buffer[65536];
  while (open > 0 && ::poll(fds, 2, -1) >= 0) {
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      // A reader that leaves after CloseOutAfter bytes reads no byte past them.
      const std::size_t room =
          k == 0 && closesEarly ? std::min(sizeof buffer, options.CloseOutAfter - result.Out.size())
                                : sizeof buffer;
      const ssize_t n = ::read(fds[k].fd, buffer, room);
      if (n > 0) (k == 0 ? result.Out : result.Err).append(buffer, static_cast<std::size_t>(n));
      if (!signalled && result.Out.find(options.SignalAfter) != std::string::npos) {
        ::kill(pid, options.Signal);
        signalled = true;
      }
      if (n <= 0 || (k == 0 && result.Out.size() >= options.CloseOutAfter)) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.Status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
  return result;
}

}  // namespace testing_support
