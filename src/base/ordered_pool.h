#pragma once

// The one worker pool of the tool. Jobs 0 .. Count - 1 run on worker threads ahead of the thread
// that made the pool, which takes their outcomes in job order; the export of all textures, the
// import and the encoder's rows all run on it.
//
// Invariants of the ordered pool:
// 1. Claim: a worker claims job i (next_++ under the lock) only while i < taken_ + window_, so
//    slot i % window_ is empty then. The slot is that worker's from the claim until it stores the
//    outcome, then Take(i)'s, which empties it; taken_ passes i only there.
// 2. Every claimed job ends in an outcome in its slot: Run is noexcept, and only a stop leaves a
//    claim without one, after which nothing is taken.
// 3. Admission: a job of cost c starts when c fits the budget beside what is held, or when no job
//    runs and it is the oldest not taken or nothing is held at all. A job holds its cost while it
//    runs, then what its outcome keeps (Held) until it is taken. So a job larger than the budget
//    still runs, alone; the taker never waits for memory that only it could free (once the jobs
//    running end, the oldest gets in); otherwise what is held stays within the budget, as long
//    as no outcome keeps more than its job cost (the callers' costs are their peaks).
// 4. Order: outcomes come out in job order, each once, whatever the number of workers; the pool
//    adds nothing that depends on timing.
// 5. Progress: workers sleep on the window only while it is full or nothing is left to claim.
//    Take() wakes one of them once a quarter of the window (at least one slot) is free, which
//    always comes before the taker can wait for a job that nobody claimed; that wake-up is the one
//    progress rests on. A woken worker that claims a job and still finds room wakes the next one,
//    so a quarter window costs the taker one wake-up. No wake-up is sent while one is on its way
//    (wakeUpSent_): it is on its way only while a worker counted in windowWaiters_ has yet to come
//    out of its wait, and the first that comes out clears it. Workers waiting for memory are woken
//    whenever a job ends or an outcome is taken.
// 6. Drop: Drop() stops and joins the workers and destroys every outcome not taken; from then on
//    Take() gives nothing and the caller does each job itself. So does a pool whose workers could
//    not start.
// 7. Signals: every worker starts with every signal blocked, so the thread that made the pool is
//    the one that takes interrupts (and whatever else is sent to the process).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"

namespace base {

// How large a pool is.
struct TPoolSize {
  unsigned Workers = 0;               // threads beside the taker; 0: every job in turn
  std::size_t Window = 0;             // jobs claimed ahead of the oldest not taken; below 2: none
  std::uint64_t Budget = UINT64_MAX;  // bytes held by the jobs running and the outcomes not taken
};

struct TPoolStats {
  unsigned Workers = 0;        // threads started
  std::uint64_t PeakHeld = 0;  // the most bytes held at once
};

// The synchronisation of an ordered pool, whatever its outcomes: claims, admission, wake-ups,
// the threads. TOrderedPool is its one user.
class TPoolEngine {
 public:
  class TJobs {
   public:
    virtual std::uint64_t Cost(std::size_t job) = 0;
    // Runs `job` and stores its outcome in `slot`; returns the bytes the outcome keeps.
    virtual std::uint64_t Run(std::size_t job, std::size_t slot) noexcept = 0;
    virtual void OnWorkerStart() noexcept = 0;

   protected:
    ~TJobs() = default;
  };

  // The slots a pool of `size` needs; 0 where it starts no worker.
  static std::size_t WindowOf(const TPoolSize& size) noexcept;

  // Starts the workers (fewer where the system gives fewer threads).
  TPoolEngine(std::size_t count, const TPoolSize& size, TJobs& jobs);
  ~TPoolEngine() { Stop(); }
  TPoolEngine(const TPoolEngine&) = delete;
  TPoolEngine& operator=(const TPoolEngine&) = delete;

  bool Running() const noexcept { return !threads_.empty(); }

  // Waits for the outcome of `job` (jobs are taken in order, each once) and returns with the lock
  // held, the outcome its caller's to move out of slot job % window; returns an unlocked lock
  // where no worker runs.
  std::unique_lock<std::mutex> Await(std::size_t job);
  // Ends the take of `job` begun by Await: frees its slot and what it held.
  void Taken(std::size_t job, std::unique_lock<std::mutex> lock);

  // Stops and joins the workers; idempotent.
  void Stop() noexcept;

  // Closes `file` on a worker between two jobs (the last close of a replaced file frees what it
  // held, which the taker need not wait for); here at once where no worker runs.
  void CloseAside(TFile file);

  TPoolStats Stats();

 private:
  void Work();
  bool Admits(std::size_t job, std::uint64_t cost) const noexcept;
  // Under the lock: whether to wake one window waiter (then notify_one once the lock is let go),
  // false when none waits or a wake-up is on its way already.
  bool SendWakeUp() noexcept;

  TJobs& jobs_;
  const std::size_t count_;
  const std::size_t window_;
  const std::uint64_t budget_;

  // Each wait has its own condition, and each wake-up reaches only who can use it: for small jobs
  // waking threads is most of the work, and on the taker it is work nothing else can do meanwhile.
  std::mutex mutex_;
  std::condition_variable windowFree_;   // a quarter of the window came free, a file to close, stop
  std::condition_variable memoryFree_;   // a job ended or an outcome was taken, or stop
  std::condition_variable resultReady_;  // the outcome the taker waits for is there
  std::size_t next_ = 0;                 // the next job a worker claims
  std::size_t taken_ = 0;                // jobs before this were taken
  std::size_t awaited_ = SIZE_MAX;       // the job the taker waits for
  std::uint64_t held_ = 0;               // bytes of the jobs running and the outcomes not taken
  unsigned running_ = 0;
  unsigned memoryWaiters_ = 0;
  unsigned windowWaiters_ = 0;
  bool wakeUpSent_ = false;  // a window waiter was woken and has not come out yet
  bool stop_ = false;
  TPoolStats stats_;
  std::vector<bool> ready_;              // slot k holds its job's outcome
  std::vector<std::uint64_t> slotHeld_;  // bytes slot k's outcome keeps
  std::vector<TFile> closing_;           // files for a worker to close
  std::vector<std::thread> threads_;
};

// What a pool runs.
template <typename Outcome>
struct TPoolJobs {
  std::size_t Count = 0;
  // Job i, on a worker; may not throw (an error is part of the outcome).
  std::function<Outcome(std::size_t)> Run;
  // Bytes job i holds while it runs; none where empty. A job of cost 0 never waits for memory.
  std::function<std::uint64_t(std::size_t)> Cost;
  // Bytes an outcome keeps until it is taken; none where empty.
  std::function<std::uint64_t(const Outcome&)> Held;
  // The first thing each worker does.
  void (*OnWorkerStart)() = nullptr;
};

// Runs jobs on workers ahead of the thread that takes their outcomes, in order (the invariants
// above).
template <typename Outcome>
class TOrderedPool final : private TPoolEngine::TJobs {
 public:
  TOrderedPool(TPoolJobs<Outcome> jobs, const TPoolSize& size)
      : jobs_(std::move(jobs)),
        ring_(TPoolEngine::WindowOf(size)),
        engine_(jobs_.Count, size, *this) {}
  // The workers stop before the outcomes not taken are destroyed.
  ~TOrderedPool() { engine_.Stop(); }

  // Whether any worker runs; without one every Take gives nothing.
  bool Running() const noexcept { return engine_.Running(); }

  // The outcome of `job` (taken in order, each once), done ahead; nothing where no worker runs
  // (none started, or dropped): the caller does the job itself.
  std::optional<Outcome> Take(std::size_t job) {
    std::unique_lock<std::mutex> lock = engine_.Await(job);
    if (!lock.owns_lock()) return std::nullopt;
    std::optional<Outcome>& slot = ring_[job % ring_.size()];
    std::optional<Outcome> outcome = std::move(slot);
    slot.reset();
    engine_.Taken(job, std::move(lock));
    return outcome;
  }

  // Stops the workers and destroys every outcome not taken.
  void Drop() {
    engine_.Stop();
    ring_.clear();
  }

  void CloseAside(TFile file) { engine_.CloseAside(std::move(file)); }
  TPoolStats Stats() { return engine_.Stats(); }

 private:
  std::uint64_t Cost(std::size_t job) override { return jobs_.Cost ? jobs_.Cost(job) : 0; }
  std::uint64_t Run(std::size_t job, std::size_t slot) noexcept override {
    std::optional<Outcome>& into = ring_[slot];
    into.emplace(jobs_.Run(job));
    return jobs_.Held ? jobs_.Held(*into) : 0;
  }
  void OnWorkerStart() noexcept override {
    if (jobs_.OnWorkerStart != nullptr) jobs_.OnWorkerStart();
  }

  // Declared in this order: the engine's workers use the jobs and the ring, so it goes first.
  TPoolJobs<Outcome> jobs_;
  std::vector<std::optional<Outcome>> ring_;
  TPoolEngine engine_;
};

}  // namespace base
