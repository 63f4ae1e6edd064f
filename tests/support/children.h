#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace testing_support {

// Child processes that end with the test whatever happens to it: a child still running at the end
// is killed, so a failed test never leaves one waiting for a lock or a pipe.
class TChildren {
 public:
  ~TChildren() {
    for (const pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Runs `body` in a child, which ends with status 0 after it, 20 when it raises.
  template <typename Body>
  pid_t Start(Body&& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      try {
        body();
      } catch (...) {
        ::_exit(20);
      }
      ::_exit(0);
    }
    running_.push_back(pid);
    return pid;
  }
  // The wait status of `pid`.
  int Wait(pid_t pid) {
    int status = -1;
    ::waitpid(pid, &status, 0);
    running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
    return status;
  }

 private:
  std::vector<pid_t> running_;
};

}  // namespace testing_support
