#include "base/ordered_pool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cassert>
#include <exception>

namespace base {

std::size_t TPoolEngine::WindowOf(const TPoolSize& size) noexcept {
  return size.Workers > 0 && size.Window >= 2 ? size.Window : 0;
}

TPoolEngine::TPoolEngine(std::size_t count, const TPoolSize& size, TJobs& jobs)
    : jobs_(jobs),
      count_(count),
      window_(WindowOf(size)),
      budget_(size.Budget),
      ready_(window_, false),
      slotHeld_(window_, 0) {
  if (window_ == 0 || count_ == 0) return;
  // Threads inherit the mask of the thread that starts them: blocked here, every signal reaches
  // the taker alone, from a worker's first instruction on.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  for (unsigned k = 0; k < size.Workers; ++k) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::exception&) {
      break;  // fewer threads than asked: the same outcomes, only later
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  stats_.Workers = static_cast<unsigned>(threads_.size());
}

void TPoolEngine::Stop() noexcept {
  if (threads_.empty()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  windowFree_.notify_all();
  memoryFree_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  const std::lock_guard<std::mutex> lock(mutex_);
  threads_.clear();
  closing_.clear();
}

std::unique_lock<std::mutex> TPoolEngine::Await(std::size_t job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (threads_.empty()) {
    lock.unlock();
    return lock;
  }
  assert(job == taken_);
  const std::size_t slot = job % window_;
  awaited_ = job;
  resultReady_.wait(lock, [&] { return ready_[slot]; });
  awaited_ = SIZE_MAX;
  return lock;
}

void TPoolEngine::Taken(std::size_t job, std::unique_lock<std::mutex> lock) {
  assert(lock.owns_lock() && job == taken_);
  const std::size_t slot = job % window_;
  ready_[slot] = false;
  held_ -= slotHeld_[slot];
  slotHeld_[slot] = 0;
  taken_ = job + 1;
  const bool wake =
      taken_ + window_ - next_ >= std::max<std::size_t>(1, window_ / 4) && SendWakeUp();
  // What was held came free, and the next job is the oldest now.
  const bool memory = memoryWaiters_ > 0;
  lock.unlock();
  if (wake) windowFree_.notify_one();
  if (memory) memoryFree_.notify_all();
}

void TPoolEngine::CloseAside(TFile file) {
  if (!file.IsOpen()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (threads_.empty()) return;  // closed here, on the way out
  try {
    closing_.push_back(std::move(file));
  } catch (const std::bad_alloc&) {
    return;
  }
  const bool wake = SendWakeUp();
  lock.unlock();
  if (wake) windowFree_.notify_one();
}

TPoolStats TPoolEngine::Stats() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

bool TPoolEngine::Admits(std::size_t job, std::uint64_t cost) const noexcept {
  if (cost == 0 || (held_ <= budget_ && cost <= budget_ - held_)) return true;
  return running_ == 0 && (job == taken_ || held_ == 0);
}

bool TPoolEngine::SendWakeUp() noexcept {
  if (windowWaiters_ == 0 || wakeUpSent_) return false;
  wakeUpSent_ = true;
  return true;
}

void TPoolEngine::Work() {
  jobs_.OnWorkerStart();
  const auto claimable = [&] { return next_ < count_ && next_ < taken_ + window_; };
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++windowWaiters_;
    while (!stop_ && closing_.empty() && !claimable()) {
      windowFree_.wait(lock);
      wakeUpSent_ = false;  // whichever worker it reached, the wake-up has arrived
    }
    --windowWaiters_;
    if (stop_) return;
    if (!closing_.empty()) {
      std::vector<TFile> closing;
      closing.swap(closing_);
      const bool passOn = claimable() && SendWakeUp();
      lock.unlock();
      if (passOn) windowFree_.notify_one();
      closing.clear();
      lock.lock();
      continue;
    }
    const std::size_t job = next_++;
    const std::size_t slot = job % window_;
    if (claimable() && SendWakeUp()) {
      // Room for one more: the next sleeping worker is woken from here, not by the taker.
      lock.unlock();
      windowFree_.notify_one();
      lock.lock();
    }
    const std::uint64_t cost = jobs_.Cost(job);
    if (!Admits(job, cost)) {
      ++memoryWaiters_;
      memoryFree_.wait(lock, [&] { return stop_ || Admits(job, cost); });
      --memoryWaiters_;
      if (stop_) return;
    }
    held_ += cost;
    ++running_;
    stats_.PeakHeld = std::max(stats_.PeakHeld, held_);
    assert(!ready_[slot]);
    lock.unlock();
    const std::uint64_t kept = jobs_.Run(job, slot);
    lock.lock();
    held_ = held_ - cost + kept;
    --running_;
    slotHeld_[slot] = kept;
    stats_.PeakHeld = std::max(stats_.PeakHeld, held_);
    ready_[slot] = true;
    if (memoryWaiters_ > 0) memoryFree_.notify_all();
    if (awaited_ == job) resultReady_.notify_one();
  }
}

}  // namespace base
