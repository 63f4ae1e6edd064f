#include "batch/work_ahead.h"

#include <algorithm>
#include <cassert>
#include <new>

#include "base/errors.h"
#include "batch/export.h"
#include "image/texture.h"

namespace batch {
namespace {

// Errors that belong to the texture itself, which its export in turn would raise again.
bool BelongsToTexture(const base::Exception& e) {
  return !base::IsShortage(e) && dynamic_cast<const base::EFOpenError*>(&e) == nullptr;
}

// Where the work ahead ran out of something (memory, disk, descriptors) that one thread might have.
bool RanShort(const output::TPrepared& prepared) {
  return base::IsShortage(prepared.Error) || prepared.Refusal == output::TRefusal::Unwritten;
}

}  // namespace

TExportAhead::TExportAhead(const TBatchList& textures, const TBatchOptions& options)
    : textures_(textures),
      options_(options),
      window_(std::min(options.Window, MaxWindow)),
      ring_(window_) {
  if (window_ < 2) return;
  const output::TInterruptBlock block;  // no interrupt may reach a worker before it is ready
  for (unsigned k = 0; k < std::min(options.Workers, MaxWorkers); ++k) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::exception&) {
      break;  // fewer threads than asked: the batch still works, only slower
    }
  }
  stats_.Workers = static_cast<unsigned>(threads_.size());
}

TExportAhead::~TExportAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  windowFree_.notify_all();
  memoryFree_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}  // ring_ goes after the workers: its temporary files are removed

TOutcome TExportAhead::Take(std::size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  assert(index == taken_);
  TOutcome& slot = ring_[index % window_];
  awaited_ = index;
  resultReady_.wait(lock, [&] { return slot.State != TOutcome::TState::Pending; });
  awaited_ = SIZE_MAX;
  TOutcome outcome = std::move(slot);
  slot = TOutcome();
  taken_ = index + 1;
  const bool wake =
      taken_ + window_ - next_ >= std::max<std::size_t>(1, window_ / 4) && SendWakeUp();
  lock.unlock();
  if (wake) windowFree_.notify_one();
  return outcome;
}

TAheadStats TExportAhead::Stats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

TOutcome TExportAhead::Export(const cache::TTexture& texture) const {
  TOutcome outcome;
  const cache::TFragment& first = texture.Fragments[0];
  try {
    TExportOptions options = ExportOptionsFor(options_, texture);
    options.FreshRoot = options_.FreshFolder;
    const image::TDecodedTexture decoded =
        image::DecodeTexture(texture.Format, first.Offset, first.PackedSize, first.UnpackedSize,
                             texture.Width, texture.Height, options);
    output::TPrepared prepared = WriteAhead(decoded, options);
    if (prepared.Output) {
      outcome.State = TOutcome::TState::Prepared;
      outcome.Output = std::move(prepared.Output);
    } else {
      outcome.State = RanShort(prepared) ? TOutcome::TState::Exhausted : TOutcome::TState::Redo;
    }
  } catch (const base::Exception& e) {
    if (BelongsToTexture(e)) {
      outcome.State = TOutcome::TState::Failed;
      outcome.Message = e.Message();
    } else {
      outcome.State = base::IsShortage(e) ? TOutcome::TState::Exhausted : TOutcome::TState::Redo;
    }
  } catch (const std::bad_alloc&) {
    outcome.State = TOutcome::TState::Exhausted;
  } catch (...) {
    outcome.State = TOutcome::TState::Redo;  // in turn it ends the run as it would on one thread
  }
  return outcome;
}

void TExportAhead::Release(base::TFile replaced) {
  if (!replaced.IsOpen()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  try {
    released_.push_back(std::move(replaced));
  } catch (const std::bad_alloc&) {
    return;  // closed here instead, on the way out
  }
  const bool wake = SendWakeUp();
  lock.unlock();
  if (wake) windowFree_.notify_one();
}

bool TExportAhead::SendWakeUp() {
  if (windowWaiters_ == 0 || wakeUpSent_) return false;
  wakeUpSent_ = true;
  return true;
}

void TExportAhead::Work() {
  output::LeaveInterruptsToOthers();  // the reporting thread takes them

  const auto claimable = [&] { return next_ < textures_.size() && next_ < taken_ + window_; };
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++windowWaiters_;
    while (!stop_ && released_.empty() && !claimable()) {
      windowFree_.wait(lock);
      wakeUpSent_ = false;  // whichever worker it reached, the wake-up has arrived
    }
    --windowWaiters_;
    if (stop_) return;
    if (!released_.empty()) {
      std::vector<base::TFile> closing;
      closing.swap(released_);
      const bool passOn = claimable() && SendWakeUp();
      lock.unlock();
      if (passOn) windowFree_.notify_one();
      closing.clear();
      lock.lock();
      continue;
    }
    const std::size_t index = next_++;
    const cache::TTexture& texture = *textures_[index];
    if (claimable() && SendWakeUp()) {
      // Room for one more: the next sleeping worker is woken from here, not by the reporting
      // thread.
      lock.unlock();
      windowFree_.notify_one();
      lock.lock();
    }
    TOutcome outcome;
    if (!WorthDoingAhead(texture, options_.FreshFolder)) {
      outcome.State = TOutcome::TState::Redo;  // nothing to do ahead: cheap enough in turn
    } else {
      const std::uint64_t cost = PeakBytes(texture, options_.Format);
      ++memoryWaiters_;
      memoryFree_.wait(lock, [&] {
        return stop_ || inFlight_ == 0 || inFlight_ + cost <= options_.MemoryBudget;
      });
      --memoryWaiters_;
      if (stop_) return;
      assert(inFlight_ == 0 || inFlight_ + cost <= options_.MemoryBudget);
      inFlight_ += cost;
      stats_.PeakInFlight = std::max(stats_.PeakInFlight, inFlight_);
      lock.unlock();
      outcome = Export(texture);
      lock.lock();
      inFlight_ -= cost;
      if (memoryWaiters_ > 0) memoryFree_.notify_all();
      if (outcome.State == TOutcome::TState::Prepared) ++stats_.Prepared;
    }
    TOutcome& slot = ring_[index % window_];
    assert(outcome.State != TOutcome::TState::Pending);
    assert(slot.State == TOutcome::TState::Pending && !slot.Output);
    slot = std::move(outcome);
    if (awaited_ == index) resultReady_.notify_one();
  }
}

}  // namespace batch
