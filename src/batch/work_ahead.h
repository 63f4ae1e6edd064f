#pragma once

// The worker engine of the export of all textures: worker threads export ahead of the reporting
// thread within a window of textures and a memory budget.
//
// Invariants of the work ahead (TExportAhead):
// 1. A worker claims index i (next_++ under the lock) only while i < taken_ + window_, so slot
//    i % window_ is empty then. The slot belongs to that worker from the claim until it stores
//    the outcome, then to Take(i), which empties it; taken_ passes i only there.
// 2. A worker never stores Pending: every claim ends Prepared, Failed, Redo or Exhausted.
// 3. Workers never make folders, rename or write in place: TReplacement::Prepare gives up
//    wherever the turn would do one of them. What could depend on the exports before it (a
//    folder to make, a device, a refused path, an error outside the family) comes back Redo and
//    is exported again in turn; a shortage (memory, disk, descriptors) comes back Exhausted.
//    Beneath a folder that held nothing when the batch began (FreshFolder), workers do not look
//    at their targets: whatever stands at one was put there since, by an earlier texture or by
//    someone else, and the commit, which renames only onto a missing target, leaves such a
//    texture to be exported again in turn.
// 4. Admission lets a job in whenever nothing is in flight, so a job larger than the budget still
//    runs, alone; otherwise the bytes in flight stay within the budget.
// 5. Progress: workers sleep on the window only while it is full or nothing is left to claim.
//    Take() wakes one of them once a quarter of it (at least one slot) is free, which always comes
//    before the reporting thread can wait for a slot that nobody claimed; that wake-up is the one
//    progress rests on. A woken worker that claims a texture and still finds room wakes the next
//    one, so the wake-ups of a quarter window cost the reporting thread one. No wake-up is sent
//    while one is on its way (wakeUpSent_): it is on its way only while a worker counted in
//    windowWaiters_ has yet to come out of its wait, and the first that comes out clears it.
//    A worker waiting for memory is woken whenever an export ends.
// 6. The window: 16 textures a worker keep each busy while the reporting thread commits in order,
//    also while a large texture at the head of the window takes one worker many times as long as
//    the others take for theirs, or the reporting thread loses its core for a while. MaxWindow
//    bounds the temporary files in flight by the clean-up slots, and the descriptors free at the
//    start bound it too (DescriptorsPerTexture for each texture in the window).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "batch/options.h"
#include "cache/catalogue.h"
#include "output/interrupts.h"
#include "output/replacement.h"

namespace batch {

constexpr std::size_t WindowPerWorker = 16;
constexpr std::size_t MaxWindow = 400;
// Each texture in the window holds its finished temporary file; the export in turn holds one.
static_assert(MaxWindow + 1 <= output::CleanupSlotCount,
              "work ahead would run out of clean-up slots");
// A texture in the window holds its folder and the file it replaces, and that file once more after
// the commit, until a worker closes it.
constexpr std::size_t DescriptorsPerTexture = 3;

// The outcome of one texture exported ahead of its turn.
struct TOutcome {
  enum class TState { Pending, Prepared, Failed, Redo, Exhausted };
  TState State = TState::Pending;
  std::optional<output::TReplacement> Output;  // Prepared: the finished temporary file
  std::string Message;                         // Failed: the error, which no later step can change
};

struct TAheadStats {
  unsigned Workers = 0;            // threads started
  std::size_t Prepared = 0;        // textures written ahead
  std::uint64_t PeakInFlight = 0;  // the most bytes of payloads and pictures in flight at once
};

// Runs the exports of a batch on worker threads ahead of the thread that reports them. Workers
// decode each large texture and write it to a temporary file; only the reporting thread commits
// (renames) it, in catalogue order. Small textures come back Redo at once.
class TExportAhead {
 public:
  TExportAhead(const TBatchList& textures, const TBatchOptions& options);
  // Stops and joins the workers, then removes every temporary file not committed.
  ~TExportAhead();
  TExportAhead(const TExportAhead&) = delete;
  TExportAhead& operator=(const TExportAhead&) = delete;

  // Whether any worker runs; without one every outcome would be Redo.
  bool Running() const noexcept { return !threads_.empty(); }

  // Waits for texture `index`, which callers take in order, and hands over its outcome.
  TOutcome Take(std::size_t index);

  // Hands a file that a commit replaced to the workers, which close it between their exports:
  // the last close frees what the file held, work the reporting thread need not wait for.
  void Release(base::TFile replaced);

  TAheadStats Stats();

 private:
  void Work();
  TOutcome Export(const cache::TTexture& texture) const;
  // Under the lock: whether to wake one window waiter (then notify_one once the lock is let go),
  // false when none waits or a wake-up is on its way already.
  bool SendWakeUp();

  const TBatchList& textures_;
  const TBatchOptions options_;
  const std::size_t window_;

  // Each wait has its own condition and each wake-up reaches only who can use it; workers that
  // wait for the window are woken once a quarter of it is free, not for every slot, and one by
  // one, each by the one before: for small textures waking threads is most of the work, and on
  // the reporting thread it is work that nothing else can do meanwhile.
  std::mutex mutex_;
  std::condition_variable windowFree_;   // a quarter of the window came free, a file to close, stop
  std::condition_variable memoryFree_;   // memory came free, or stop
  std::condition_variable resultReady_;  // the outcome the reporting thread waits for is there
  std::size_t next_ = 0;                 // the next texture a worker claims
  std::size_t taken_ = 0;                // textures before this were handed over
  std::size_t awaited_ = SIZE_MAX;       // the texture the reporting thread waits for
  std::uint64_t inFlight_ = 0;           // bytes of payloads and pictures held by workers
  unsigned memoryWaiters_ = 0;
  unsigned windowWaiters_ = 0;
  bool wakeUpSent_ = false;  // a window waiter was woken and has not come out yet
  bool stop_ = false;
  TAheadStats stats_;
  std::vector<TOutcome> ring_;         // outcomes of textures taken_ .. taken_ + window_ - 1
  std::vector<base::TFile> released_;  // replaced files for a worker to close
  std::vector<std::thread> threads_;
};

}  // namespace batch
