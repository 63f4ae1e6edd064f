#include "output/interrupts.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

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

}  // namespace
