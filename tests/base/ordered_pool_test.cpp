// The one worker pool, driven directly: order, window, admission, drop, signals.

#include "base/ordered_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/batch_scene.h"

namespace {

using base::TOrderedPool;
using base::TPoolJobs;
using base::TPoolSize;
using namespace std::chrono_literals;

// Polls `done` for up to ten seconds.
template <typename Done>
bool Eventually(Done done) {
  for (int k = 0; k < 10000 && !done(); ++k) std::this_thread::sleep_for(1ms);
  return done();
}

// Outcomes come out in job order, each job runs once, whatever the workers and the window, with
// jobs that take different times.
TEST(OrderedPoolTest, OutcomesComeOutInOrderAndEachJobRunsOnce) {
  constexpr std::size_t Count = 300;
  for (const unsigned workers : {1u, 2u, 8u}) {
    for (const std::size_t window : {2u, 5u, 64u}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + ", window " + std::to_string(window));
      std::vector<std::atomic<int>> runs(Count);
      TPoolJobs<std::size_t> jobs;
      jobs.Count = Count;
      jobs.Run = [&](std::size_t job) {
        ++runs[job];
        std::this_thread::sleep_for(std::chrono::microseconds(job * 7919 % 50));
        return job * job;
      };
      testing_support::RunWithin(std::chrono::seconds(60), "an ordered pool", [&] {
        TOrderedPool<std::size_t> pool(jobs, TPoolSize{workers, window});
        ASSERT_TRUE(pool.Running());
        for (std::size_t job = 0; job < Count; ++job) {
          const std::optional<std::size_t> outcome = pool.Take(job);
          ASSERT_TRUE(outcome.has_value());
          EXPECT_EQ(*outcome, job * job);
        }
        EXPECT_EQ(pool.Stats().Workers, workers);
      });
      for (std::size_t job = 0; job < Count; ++job) EXPECT_EQ(runs[job].load(), 1) << job;
    }
  }
}

// No job runs further ahead of the oldest not taken than the window; a taker that waits holds the
// workers back, and takes let them on.
TEST(OrderedPoolTest, NoJobRunsPastTheWindow) {
  constexpr std::size_t Count = 40, Window = 8;
  std::atomic<std::size_t> furthest{0};
  std::atomic<int> ran{0};
  TPoolJobs<int> jobs;
  jobs.Count = Count;
  jobs.Run = [&](std::size_t job) {
    std::size_t seen = furthest.load();
    while (job + 1 > seen && !furthest.compare_exchange_weak(seen, job + 1)) {
    }
    ++ran;
    return 0;
  };
  TOrderedPool<int> pool(jobs, TPoolSize{4, Window});
  ASSERT_TRUE(Eventually([&] { return ran.load() == static_cast<int>(Window); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(furthest.load(), Window) << "a job ran before a slot came free";
  for (std::size_t job = 0; job < Window / 2; ++job) ASSERT_TRUE(pool.Take(job));
  ASSERT_TRUE(Eventually([&] { return ran.load() == static_cast<int>(Window + Window / 2); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(furthest.load(), Window + Window / 2);
  for (std::size_t job = Window / 2; job < Count; ++job) ASSERT_TRUE(pool.Take(job));
  EXPECT_EQ(ran.load(), static_cast<int>(Count));
}

// What is held stays within the budget, but a job larger than the whole budget still runs.
TEST(OrderedPoolTest, TheBudgetBoundsWhatIsHeldAndALargerJobRunsAlone) {
  constexpr std::uint64_t Budget = 100;
  const std::vector<std::uint64_t> costs = {40, 40, 40, 250, 40, 60, 40, 100, 30, 30, 30, 30};
  std::atomic<std::uint64_t> running{0}, peak{0};
  TPoolJobs<int> jobs;
  jobs.Count = costs.size();
  jobs.Cost = [&](std::size_t job) { return costs[job]; };
  jobs.Run = [&](std::size_t job) {
    const std::uint64_t now = running += costs[job];
    std::uint64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(2ms);
    running -= costs[job];
    return 0;
  };
  TOrderedPool<int> pool(jobs, TPoolSize{6, 12, Budget});
  for (std::size_t job = 0; job < costs.size(); ++job) ASSERT_TRUE(pool.Take(job));
  EXPECT_LE(peak.load(), 250u) << "the large job ran beside others";
  EXPECT_LE(pool.Stats().PeakHeld, 250u);
  // Without the large one, everything that ran at once fitted the budget.
  std::atomic<std::uint64_t> peakOfSmall{0};
  jobs.Count = 3;
  jobs.Run = [&](std::size_t job) {
    const std::uint64_t now = running += costs[job];
    std::uint64_t seen = peakOfSmall.load();
    while (now > seen && !peakOfSmall.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(5ms);
    running -= costs[job];
    return 0;
  };
  TOrderedPool<int> small(jobs, TPoolSize{6, 12, Budget});
  for (std::size_t job = 0; job < 3; ++job) ASSERT_TRUE(small.Take(job));
  EXPECT_LE(peakOfSmall.load(), Budget);
  EXPECT_LE(small.Stats().PeakHeld, Budget);
}

// Outcomes that keep memory until they are taken: while the taker waits for the oldest job,
// younger outcomes may hold the budget, and only the taker could free it. The oldest gets in
// once the jobs running end, or the pool would wait for itself.
TEST(OrderedPoolTest, TheOldestJobGetsInWhileYoungerOutcomesHoldTheBudget) {
  // Job 0 runs until job 2 is done; job 1 does not fit beside them, and job 2's outcome holds its
  // bytes until it is taken, after job 1.
  const std::vector<std::uint64_t> costs = {10, 95, 10, 10};
  std::atomic<bool> secondDone{false};
  TPoolJobs<std::size_t> jobs;
  jobs.Count = costs.size();
  jobs.Cost = [&](std::size_t job) { return costs[job]; };
  jobs.Held = [&](const std::size_t& job) { return costs[job]; };
  jobs.Run = [&](std::size_t job) {
    if (job == 0) Eventually([&] { return secondDone.load(); });
    if (job == 2) secondDone = true;
    return job;
  };
  testing_support::RunWithin(std::chrono::seconds(60), "the oldest job's admission", [&] {
    TOrderedPool<std::size_t> pool(jobs, TPoolSize{3, 8, 100});
    for (std::size_t job = 0; job < costs.size(); ++job) {
      const std::optional<std::size_t> outcome = pool.Take(job);
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(*outcome, job);
    }
    EXPECT_LE(pool.Stats().PeakHeld, 100u + 95u);
  });
  EXPECT_TRUE(secondDone.load()) << "job 2 ran before job 0 ended, as the case needs";
}

// Drop ends the work ahead: the outcomes not taken are destroyed, no job starts after it, and the
// caller does the rest itself. A job that ran short (as a full disk would have it) is where a
// user of the pool drops: from there on the results are those of one thread.
TEST(OrderedPoolTest, DropDestroysTheOutcomesAheadAndLeavesTheRestToTheCaller) {
  constexpr std::size_t Count = 60, Short = 17;
  const auto compute = [](std::size_t job) { return std::to_string(job * 31 % 97); };
  struct TOutcome {
    std::shared_ptr<int> Alive;  // counts the outcomes that exist
    std::string Value;
    bool RanShort = false;
  };
  const auto alive = std::make_shared<int>(0);
  std::atomic<int> runs{0};
  TPoolJobs<TOutcome> jobs;
  jobs.Count = Count;
  jobs.Run = [&](std::size_t job) {
    ++runs;
    TOutcome outcome{alive, compute(job), job == Short};
    if (outcome.RanShort) outcome.Value.clear();
    return outcome;
  };
  std::vector<std::string> results;
  TOrderedPool<TOutcome> pool(jobs, TPoolSize{4, 16});
  for (std::size_t job = 0; job < Count; ++job) {
    std::optional<TOutcome> outcome = pool.Take(job);
    if (outcome && outcome->RanShort) {
      outcome.reset();
      ASSERT_TRUE(Eventually([&] { return alive.use_count() >= 2; }));
      pool.Drop();
      EXPECT_EQ(alive.use_count(), 1) << "outcomes ahead outlived the drop";
      EXPECT_FALSE(pool.Running());
    }
    results.push_back(outcome ? outcome->Value : compute(job));
  }
  for (std::size_t job = 0; job < Count; ++job) EXPECT_EQ(results[job], compute(job)) << job;
  const int ranAhead = runs.load();
  EXPECT_LE(ranAhead, static_cast<int>(Short + 1 + 16)) << "jobs ran past the window";
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), ranAhead) << "a job ran after the drop";
}

// Without workers (none asked, or a window too small) nothing runs ahead and every Take gives
// nothing.
TEST(OrderedPoolTest, WithoutWorkersTheCallerDoesEveryJob) {
  std::atomic<int> runs{0};
  TPoolJobs<int> jobs;
  jobs.Count = 5;
  jobs.Run = [&](std::size_t) { return ++runs; };
  for (const TPoolSize size : {TPoolSize{0, 16}, TPoolSize{4, 1}}) {
    TOrderedPool<int> pool(jobs, size);
    EXPECT_FALSE(pool.Running());
    for (std::size_t job = 0; job < 5; ++job) EXPECT_FALSE(pool.Take(job).has_value());
    EXPECT_EQ(pool.Stats().Workers, 0u);
  }
  EXPECT_EQ(runs.load(), 0);
}

// Workers begin with every signal blocked, the interrupts among them, before their first
// instruction; the thread that made the pool keeps its own mask. A file handed aside is closed by
// a worker.
TEST(OrderedPoolTest, WorkersStartWithEverySignalBlockedAndCloseWhatIsHandedAside) {
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  static std::atomic<int> starts{0};
  static std::atomic<int> unblocked{0};
  starts = 0;
  unblocked = 0;
  const auto check = [] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGRTMIN}) {
      if (sigismember(&mask, signal) != 1) ++unblocked;
    }
  };
  TPoolJobs<int> jobs;
  jobs.Count = 20;
  jobs.OnWorkerStart = [] {
    ++starts;
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (sigismember(&mask, SIGINT) != 1 || sigismember(&mask, SIGTERM) != 1) ++unblocked;
  };
  jobs.Run = [&](std::size_t) {
    check();
    return 0;
  };
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  base::TFile readEnd(ends[0]);
  {
    TOrderedPool<int> pool(jobs, TPoolSize{3, 8});
    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
    EXPECT_EQ(sigismember(&after, SIGUSR1), sigismember(&before, SIGUSR1));
    ASSERT_TRUE(pool.Take(0));
    pool.CloseAside(base::TFile(ends[1]));
    // The read end sees the end of the pipe once the last write end is closed, by a worker.
    char byte;
    EXPECT_EQ(::read(readEnd.Fd(), &byte, 1), 0);
    for (std::size_t job = 1; job < 20; ++job) ASSERT_TRUE(pool.Take(job));
  }
  EXPECT_EQ(starts.load(), 3);
  EXPECT_EQ(unblocked.load(), 0) << "a worker ran with a signal it could take";
}

}  // namespace
