#include "cli/batch.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "base/errors.h"
#include "base/replacement.h"
#include "image/export.h"

namespace cli {
namespace {

// With the window, the temporary files in flight stay below the cleanup slots.
constexpr unsigned MaxWorkers = 24;
// Pictures below this size are exported in turn by the reporting thread: for small files the
// folder's lock is the cost, and creations by many threads there only slow its renames down.
constexpr std::uint64_t AheadBytes = 64 << 10;

std::uint64_t PictureBytes(const cache::TTexture& texture) {
  return std::uint64_t{4} * texture.Width * texture.Height;
}

bool WorthDoingAhead(const cache::TTexture& texture) {
  return !texture.Fragments.empty() && PictureBytes(texture) >= AheadBytes;
}

// What an export holds at its peak: the compressed copy, the payload and the picture.
std::uint64_t Cost(const cache::TTexture& texture) {
  const cache::TFragment& first = texture.Fragments[0];
  return std::uint64_t{first.PackedSize} + first.UnpackedSize + PictureBytes(texture);
}

// How many textures the workers may run ahead of the reporting thread.
std::size_t WindowFor(unsigned workers) {
  std::size_t window = std::min<std::size_t>(8 * std::size_t{workers} + 8, 200);
  // A texture in the window may hold up to three descriptors (its folder, the file it replaces,
  // and that file again once committed, until a worker closes it), a worker up to three more:
  // the reporting thread keeps as many as a one-thread run has.
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t kept = 64 + 3 * std::uint64_t{workers};
    const std::uint64_t spare = limit.rlim_cur > kept ? limit.rlim_cur - kept : 0;
    window = std::min<std::uint64_t>(window, spare / 3);
  }
  return window;
}

}  // namespace

bool WorthRunningAhead(const std::vector<cache::TTexture>& textures) {
  std::uint64_t all = 0;
  std::uint64_t ahead = 0;
  for (const cache::TTexture& texture : textures) {
    if (texture.Fragments.empty()) continue;
    all += PictureBytes(texture);
    if (WorthDoingAhead(texture)) ahead += PictureBytes(texture);
  }
  return ahead > 0 && ahead >= all / 2;
}

unsigned WorkerCount() {
  cpu_set_t set;
  unsigned cores = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return std::min(cores, MaxWorkers);
}

std::uint64_t MemoryBudget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  std::uint64_t memory = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) *
                                                         static_cast<std::uint64_t>(pageSize)
                                                   : std::uint64_t{1} << 30;
  rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    memory = std::min<std::uint64_t>(memory, limit.rlim_cur);
  }
  return memory / 4;
}

TExportAhead::TExportAhead(const std::vector<cache::TTexture>& textures, std::string dataFile,
                           bool noAlpha, unsigned workers, std::uint64_t memoryBudget)
    : textures_(textures),
      dataFile_(std::move(dataFile)),
      noAlpha_(noAlpha),
      budget_(memoryBudget),
      window_(WindowFor(workers)),
      ring_(window_) {
  if (window_ < 2) return;            // no room to work ahead: the batch runs on one thread
  const base::TInterruptBlock block;  // no interrupt may reach a worker before it is ready
  for (unsigned k = 0; k < workers; ++k) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::exception&) {
      break;  // fewer threads than asked: the batch still works, only slower
    }
  }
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

TAhead TExportAhead::Take(std::size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  TAhead& slot = ring_[index % window_];
  if (slot.State == TAhead::TState::Pending) {
    if (windowWaiters_ > 0) windowFree_.notify_all();  // no worker may sleep on a free window now
    awaited_ = index;
    resultReady_.wait(lock, [&] { return slot.State != TAhead::TState::Pending; });
    awaited_ = SIZE_MAX;
  }
  TAhead outcome = std::move(slot);
  slot = TAhead();
  taken_ = index + 1;
  const bool wake = windowWaiters_ > 0 && taken_ + window_ - next_ >= window_ / 4;
  lock.unlock();
  if (wake) windowFree_.notify_all();
  return outcome;
}

TAhead TExportAhead::Export(const cache::TTexture& texture) const {
  TAhead outcome;
  image::TExportOptions options;
  options.DataFile = dataFile_;
  options.NoAlpha = noAlpha_;
  const cache::TFragment& first = texture.Fragments[0];
  try {
    const image::TDecodedTexture decoded =
        image::DecodeTexture(texture.Format, first.Offset, first.PackedSize, first.UnpackedSize,
                             texture.Width, texture.Height, options);
    outcome.Output = image::WriteAhead(decoded.Raster, decoded.Fetch.DataInfo,
                                       std::string(texture.Name).append(".tga"));
    outcome.State = outcome.Output ? TAhead::TState::Prepared : TAhead::TState::Redo;
  } catch (const base::EOutOfMemory&) {
    outcome.State = TAhead::TState::Redo;  // memory is shared with the work in flight
  } catch (const base::Exception& e) {
    outcome.State = TAhead::TState::Failed;
    outcome.Message = e.Message();
  } catch (...) {
    outcome.State = TAhead::TState::Redo;  // in turn it ends the run as it would on one thread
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
  const bool wake = windowWaiters_ > 0;
  lock.unlock();
  if (wake) windowFree_.notify_one();
}

void TExportAhead::Work() {
  base::LeaveInterruptsToOthers();  // the reporting thread takes them

  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++windowWaiters_;
    windowFree_.wait(lock, [&] {
      return stop_ || !released_.empty() || (next_ < textures_.size() && next_ < taken_ + window_);
    });
    --windowWaiters_;
    if (stop_) return;
    if (!released_.empty()) {
      std::vector<base::TFile> closing;
      closing.swap(released_);
      lock.unlock();
      closing.clear();
      lock.lock();
      continue;
    }
    const std::size_t index = next_++;
    const cache::TTexture& texture = textures_[index];
    TAhead outcome;
    if (!WorthDoingAhead(texture)) {
      outcome.State = TAhead::TState::Redo;  // nothing to do ahead: cheap enough in turn
    } else {
      const std::uint64_t cost = Cost(texture);
      ++memoryWaiters_;
      memoryFree_.wait(lock,
                       [&] { return stop_ || inFlight_ == 0 || inFlight_ + cost <= budget_; });
      --memoryWaiters_;
      if (stop_) return;
      inFlight_ += cost;
      lock.unlock();
      outcome = Export(texture);
      lock.lock();
      inFlight_ -= cost;
      if (memoryWaiters_ > 0) memoryFree_.notify_all();
    }
    ring_[index % window_] = std::move(outcome);
    if (awaited_ == index) resultReady_.notify_one();
  }
}

}  // namespace cli
