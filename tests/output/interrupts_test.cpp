#include "output/interrupts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/temp_dir.h"

namespace {

void HostHandler(int) {}

// Only a signal at its default action is taken over: one the caller ignores stays ignored, and
// one a host program handles (a fuzzer's alarm, say) keeps its handler.
TEST(InterruptCleanupTest, TakesOnlySignalsAtTheirDefaultAction) {
  struct sigaction saved[3];
  const int signals[3] = {SIGUSR1, SIGUSR2, SIGALRM};
  for (int k = 0; k < 3; ++k) ASSERT_EQ(::sigaction(signals[k], nullptr, &saved[k]), 0);
  ::signal(SIGUSR1, HostHandler);
  ::signal(SIGUSR2, SIG_IGN);
  ::signal(SIGALRM, SIG_DFL);
  output::InstallInterruptCleanup();
  struct sigaction now {};
  ::sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(now.sa_handler, HostHandler);
  ::sigaction(SIGUSR2, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::sigaction(SIGALRM, nullptr, &now);
  EXPECT_NE(now.sa_handler, SIG_DFL);
  EXPECT_NE(now.sa_handler, SIG_IGN);
  for (int k = 0; k < 3; ++k) ::sigaction(signals[k], &saved[k], nullptr);
}

// Every signal whose default action ends the process without a core dump is in the list, the
// real-time ones too (SIGPIPE and SIGXFSZ aside, which the run ignores); none that stops,
// continues, is ignored by default or cannot be caught.
TEST(InterruptCleanupTest, ListsEverySignalThatEndsTheProcessByDefault) {
  const sigset_t set = output::InterruptSignals();
  for (int taken : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPWR,
                    SIGIO, SIGSTKFLT, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX}) {
    EXPECT_EQ(sigismember(&set, taken), 1) << ::strsignal(taken);
  }
  for (int left : {SIGKILL, SIGSTOP, SIGTSTP, SIGCONT, SIGCHLD, SIGWINCH, SIGURG, SIGSEGV, SIGABRT,
                   SIGPIPE, SIGXFSZ, SIGRTMIN - 1}) {
    EXPECT_EQ(sigismember(&set, left), 0) << ::strsignal(left);
  }
}

// A new signal of the list is taken over like the others when at its default action.
TEST(InterruptCleanupTest, TakesTheRealTimeSignalsAndSigpwr) {
  const int signals[3] = {SIGPWR, SIGRTMIN, SIGRTMAX};
  struct sigaction saved[3];
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(::sigaction(signals[k], nullptr, &saved[k]), 0);
    ::signal(signals[k], SIG_DFL);
  }
  output::InstallInterruptCleanup();
  for (int k = 0; k < 3; ++k) {
    struct sigaction now {};
    ::sigaction(signals[k], nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_DFL) << ::strsignal(signals[k]);
    EXPECT_NE(now.sa_handler, SIG_IGN) << ::strsignal(signals[k]);
    EXPECT_EQ(sigismember(&now.sa_mask, SIGRTMAX), 1) << "one sweep at a time";
    ::sigaction(signals[k], &saved[k], nullptr);
  }
}

// The crash signals are taken too, at their default action only: a fuzzer's or a sanitizer's
// handler of SIGSEGV stays its own. While the handler runs every clean-up signal is blocked, so
// a fault inside it ends the process at once instead of running it again.
TEST(InterruptCleanupTest, TakesTheCrashSignalsLeftAtTheirDefault) {
  const sigset_t set = output::CleanupSignals();
  for (int crash : {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP, SIGINT, SIGRTMAX}) {
    EXPECT_EQ(sigismember(&set, crash), 1) << ::strsignal(crash);
  }
  for (int left : {SIGKILL, SIGSTOP, SIGCHLD, SIGPIPE, SIGXFSZ}) {
    EXPECT_EQ(sigismember(&set, left), 0) << ::strsignal(left);
  }
  struct sigaction saved[2];
  const int signals[2] = {SIGSEGV, SIGTRAP};
  for (int k = 0; k < 2; ++k) ASSERT_EQ(::sigaction(signals[k], nullptr, &saved[k]), 0);
  ::signal(SIGSEGV, HostHandler);
  ::signal(SIGTRAP, SIG_DFL);
  output::InstallInterruptCleanup();
  struct sigaction now {};
  ::sigaction(SIGSEGV, nullptr, &now);
  EXPECT_EQ(now.sa_handler, HostHandler);
  ::sigaction(SIGTRAP, nullptr, &now);
  EXPECT_NE(now.sa_handler, SIG_DFL);
  EXPECT_NE(now.sa_flags & SA_RESETHAND, 0);
  EXPECT_EQ(sigismember(&now.sa_mask, SIGSEGV), 1);
  EXPECT_EQ(sigismember(&now.sa_mask, SIGABRT), 1);
  for (int k = 0; k < 2; ++k) ::sigaction(signals[k], &saved[k], nullptr);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SanitizerTakesFaults = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SanitizerTakesFaults = true;
#else
constexpr bool SanitizerTakesFaults = false;
#endif
#else
constexpr bool SanitizerTakesFaults = false;
#endif

// A crash of the process's own, with a temporary file armed. abort() lets its SIGABRT in on any
// thread, and a fault on a thread that takes signals runs the handler: the file goes. A fault on
// a thread that blocks its signal, as every worker of the pool does, ends the process at once
// without the handler (the kernel runs none for a blocked fault): the file stays, as after
// SIGKILL. Either way the process ends by the signal, and nothing hangs.
TEST(InterruptCleanupTest, ACrashOnEitherKindOfItsThreadsCleansUpWhereTheHandlerMayRun) {
  const struct {
    const char* Label;
    int Signal;
    bool OnBlockingThread;
    bool Removed;
  } cases[] = {
      {"abort()", SIGABRT, false, true},
      {"abort() on a thread that blocks every signal", SIGABRT, true, true},
      {"a fault", SIGSEGV, false, true},
      {"a fault on a thread that blocks every signal", SIGSEGV, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    if (c.Signal == SIGSEGV && SanitizerTakesFaults) continue;  // the sanitizer reports it
    testing_support::TempDir dir;
    const pid_t pid = ::fork();
    if (pid == 0) {
      const rlimit none{0, 0};  // no core file
      ::setrlimit(RLIMIT_CORE, &none);
      ::alarm(20);  // a hang ends by SIGALRM instead
      output::InstallInterruptCleanup();
      output::TCleanupSlot slot = output::TCleanupSlot::Claim();
      const int folder = ::open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      slot.Arm(folder, "armed.tmp");
      ::close(output::CreateWatched(folder, "armed.tmp", O_WRONLY, 0600));
      const auto crash = [&c] {
        if (c.Signal == SIGABRT) std::abort();
        // Both volatile: a write to an address the compiler cannot know, which it keeps.
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
      };
      if (c.OnBlockingThread) {
        std::thread([&] {
          sigset_t all;
          sigfillset(&all);
          pthread_sigmask(SIG_BLOCK, &all, nullptr);
          crash();
        }).join();
      } else {
        crash();
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.Signal) << ::strsignal(WTERMSIG(status));
    EXPECT_EQ(dir.Exists("armed.tmp"), !c.Removed);
  }
}

}  // namespace
