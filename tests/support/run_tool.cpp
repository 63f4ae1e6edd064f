#include "support/run_tool.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

std::string ToolPath() {
  char resolved[PATH_MAX];
  if (::realpath(TOOL_PATH, resolved) == nullptr) return TOOL_PATH;
  return resolved;
}

namespace {

void PinToOneCore() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
  CPU_ZERO(&set);
  CPU_SET(first, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

ToolResult RunTool(const std::vector<std::string>& arguments, const std::string& cwd,
                   const RunOptions& options) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const std::string tool = ToolPath();
  std::vector<char*> argv{const_cast<char*>(tool.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    const auto route = [&](int fd, TSink sink, int pipeEnd) {
      switch (sink) {
        case TSink::Pipe:
          ::dup2(pipeEnd, fd);
          break;
        case TSink::IntoOut:
          ::dup2(out[1], fd);
          break;
        case TSink::DevFull:
          ::dup2(::open("/dev/full", O_WRONLY | O_CLOEXEC), fd);
          break;
        case TSink::Closed:
          ::close(fd);
          break;
      }
    };
    route(1, options.Out, out[1]);
    route(2, options.Err, err[1]);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    for (const auto& [name, value] : options.Env) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    if (options.OneCore) PinToOneCore();
    if (options.LimitResource >= 0) {
      const rlimit limit{options.Limit, options.Limit};
      if (::setrlimit(options.LimitResource, &limit) != 0) ::_exit(CannotLimit);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(tool.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ToolResult result;
  bool signalled = options.SignalAfter.empty();
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buffer[65536];
  while (open > 0 && ::poll(fds, 2, -1) >= 0) {
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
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
