#include "cli/batch.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "base/errors.h"
#include "image/export.h"

namespace cli {
namespace {

constexpr unsigned MaxWorkers = 32;  // temporary files in flight stay well below the cleanup slots

std::uint64_t Cost(const cache::TTexture& texture) {
  const cache::TFragment& first = texture.Fragments[0];
  return std::uint64_t{first.PackedSize} + first.UnpackedSize +
         std::uint64_t{4} * texture.Width * texture.Height;
}

}  // namespace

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
  std::uint64_t memory = pages > 0 && pageSize > 0
                             ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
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
      window_(2 * std::size_t{workers} + 2),
      ring_(window_) {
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
    awaited_ = index;
    resultReady_.wait(lock, [&] { return slot.State != TAhead::TState::Pending; });
    awaited_ = SIZE_MAX;
  }
  TAhead outcome = std::move(slot);
  slot = TAhead();
  taken_ = index + 1;
  lock.unlock();
  windowFree_.notify_one();  // one slot came free
  return outcome;
}

TAhead TExportAhead::Export(const cache::TTexture& texture) const {
  TAhead outcome;
  image::TExportOptions options;
  options.DataFile = dataFile_;
  options.OutputFile = texture.Name + ".tga";
  options.NoAlpha = noAlpha_;
  options.OutputPolicy = base::TPathPolicy::BeneathCurrentDirectory;
  const cache::TFragment& first = texture.Fragments[0];
  try {
    outcome.Output = image::PrepareExport(texture.Format, first.Offset, first.PackedSize,
                                          first.UnpackedSize, texture.Width, texture.Height,
                                          options);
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

void TExportAhead::Work() {
  // Interrupts go to the reporting thread; the cleanup then finds every temporary file.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    windowFree_.wait(lock, [&] {
      return stop_ || (next_ < textures_.size() && next_ < taken_ + window_);
    });
    if (stop_) return;
    const std::size_t index = next_++;
    const cache::TTexture& texture = textures_[index];
    TAhead outcome;
    if (texture.Fragments.empty()) {
      outcome.State = TAhead::TState::Skipped;
    } else {
      const std::uint64_t cost = Cost(texture);
      ++memoryWaiters_;
      memoryFree_.wait(lock, [&] { return stop_ || inFlight_ == 0 || inFlight_ + cost <= budget_; });
      --memoryWaiters_;
      if (stop_) return;
      inFlight_ += cost;
      // The next claim need not wait for this export.
      if (next_ < textures_.size() && next_ < taken_ + window_) windowFree_.notify_one();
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
