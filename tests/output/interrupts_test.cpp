#include "output/interrupts.h"

#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
