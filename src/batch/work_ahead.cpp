#include "cli/batch.h"

#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <fstream>
#include <new>

#include "base/errors.h"
#include "cli/guarded.h"
#include "image/export.h"

namespace cli {
namespace {

// Pictures below this size are exported in turn by the reporting thread: for small files the
// folder's lock is the cost, and creations by many threads there only slow its renames down.
constexpr std::uint64_t AheadBytes = 64 << 10;
// Descriptors the reporting thread keeps for itself (standard streams, the data file, a folder
// and its walk, the temporary file), and a worker while it exports.
constexpr std::uint64_t ReportingDescriptors = 16;
constexpr std::uint64_t WorkerDescriptors = 6;
// Under an address-space limit each worker's stack counts; workers get small ones there.
constexpr std::size_t LimitedStackBytes = 1 << 20;
// Room the process needs besides the exports: code, libraries, the catalogue's buffers.
constexpr std::uint64_t AddressSpaceSlack = 32 << 20;

std::uint64_t PictureBytes(const cache::TTexture& texture) {
  return std::uint64_t{4} * texture.Width * texture.Height;
}

// The work an export does, as bytes: the picture it writes (TGA) or compresses (PNG), or the
// blocks it copies (DDS).
std::uint64_t WorkBytes(const cache::TTexture& texture, image::TImageFormat format) {
  return format == image::TImageFormat::Dds ? texture.Fragments[0].UnpackedSize
                                            : PictureBytes(texture);
}

bool WorthDoingAhead(const cache::TTexture& texture, image::TImageFormat format) {
  return !texture.Fragments.empty() && WorkBytes(texture, format) >= AheadBytes;
}

// What an export holds at its peak: the compressed copy and the payload, and the picture (TGA),
// the picture with its filtered rows and their compressed form (PNG), or nothing more (DDS).
std::uint64_t Cost(const cache::TTexture& texture, image::TImageFormat format) {
  const cache::TFragment& first = texture.Fragments[0];
  const std::uint64_t pictures = format == image::TImageFormat::Dds   ? 0
                                 : format == image::TImageFormat::Png ? 3
                                                                      : 1;
  return std::uint64_t{first.PackedSize} + first.UnpackedSize + pictures * PictureBytes(texture);
}

// Whether the larger pictures, which workers export ahead, make up at least half of the batch's
// bytes. Otherwise the batch runs on one thread: with workers around, the many small exports
// that the reporting thread does in turn get slower, not faster.
bool WorthRunningAhead(const TBatchList& textures, image::TImageFormat format) {
  std::uint64_t all = 0;
  std::uint64_t ahead = 0;
  for (const cache::TTexture* entry : textures) {
    const cache::TTexture& texture = *entry;
    if (texture.Fragments.empty()) continue;
    all += WorkBytes(texture, format);
    if (WorthDoingAhead(texture, format)) ahead += WorkBytes(texture, format);
  }
  return ahead > 0 && ahead >= all / 2;
}

// MORVEXTEXTURE_THREADS when it holds a number, else one a core the process may run on (none on
// one core: the reporting thread is the one thread then).
unsigned WorkerCount() {
  if (const char* text = std::getenv("MORVEXTEXTURE_THREADS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const unsigned long asked = std::strtoul(text, &end, 10);
    if (*end == '\0') return static_cast<unsigned>(std::min<unsigned long>(asked, MaxWorkers));
  }
  cpu_set_t set;
  unsigned cores = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return cores > 1 ? std::min(cores, MaxWorkers) : 0;
}

// Descriptors this process may still open: the soft limit less those open now.
std::uint64_t FreeDescriptors() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return UINT64_MAX;
  }
  std::uint64_t open = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] != '.') ++open;
    }
    ::closedir(fds);
    if (open > 0) --open;  // the listing's own
  } else {
    for (rlim_t fd = 0; fd < std::min<rlim_t>(limit.rlim_cur, 1 << 16); ++fd) {
      if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
    }
  }
  return limit.rlim_cur > open ? limit.rlim_cur - open : 0;
}

// Address space the process may still map under RLIMIT_AS, or nothing without a limit.
std::optional<std::uint64_t> FreeAddressSpace() {
  rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  std::uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const std::uint64_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
  return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

std::uint64_t PhysicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && pageSize > 0
             ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
             : std::uint64_t{1} << 30;
}

// Errors that belong to the texture itself, which its export in turn would raise again.
bool Final(const base::Exception& e) {
  return !base::IsShortage(e) && dynamic_cast<const base::EFOpenError*>(&e) == nullptr;
}

bool ShortOf(const output::TPrepared& prepared) {
  return base::IsShortage(prepared.Error) || prepared.Refusal == output::TRefusal::Unwritten;
}

// The one export of `texture` in the batch, in turn or ahead: its file beneath the batch's folder.
image::TExportOptions ExportOptionsFor(const TBatchOptions& batch, const cache::TTexture& texture) {
  image::TExportOptions options;
  options.DataFile = batch.DataFile;
  options.OutputFile = BatchOutputPath(texture.Name, batch.Format);
  options.Format = batch.Format;
  options.NoAlpha = batch.NoAlpha;
  options.OutputPolicy = output::TPathPolicy::Beneath;
  options.OutputRoot = batch.Folder;
  return options;
}

}  // namespace

std::string BatchOutputPath(std::string_view name, image::TImageFormat format) {
  const std::string_view extension = image::InfoOf(format).Extension;
  std::string path;
  base::SizeTo([&] { path.reserve(name.size() + extension.size()); });
  return path.append(name).append(extension);
}

TBatchOptions PlanBatch(const TBatchList& textures, TBatchOptions options) {
  options.Workers = 0;
  options.MemoryBudget = 0;
  options.Window = 0;
  options.TightAddressSpace = false;
  if (textures.size() < 2 || !WorthRunningAhead(textures, options.Format)) return options;
  unsigned workers = WorkerCount();
  if (workers == 0) return options;

  std::uint64_t budget = PhysicalMemory() / 4;
  if (const std::optional<std::uint64_t> room = FreeAddressSpace()) {
    // The workers then share one heap and get small stacks (TExportAhead), and the largest export
    // in turn needs room beside the work ahead: where the limit leaves no room for the largest
    // export ahead too, the batch runs on one thread.
    std::uint64_t largest = 0;
    for (const cache::TTexture* texture : textures) {
      if (WorthDoingAhead(*texture, options.Format)) {
        largest = std::max(largest, Cost(*texture, options.Format));
      }
    }
    const std::uint64_t fixed = AddressSpaceSlack + largest + workers * LimitedStackBytes;
    const std::uint64_t left = *room > fixed ? *room - fixed : 0;
    if (left < largest) return options;
    budget = std::min(budget, left);
    options.TightAddressSpace = true;
  }

  // Descriptors free now, less what the reporting thread and the workers need for themselves.
  const std::uint64_t spare = FreeDescriptors();
  const std::uint64_t kept = ReportingDescriptors + WorkerDescriptors * workers;
  const std::uint64_t window =
      std::min<std::uint64_t>({WindowPerWorker * workers + WindowPerWorker, MaxWindow,
                               spare > kept ? (spare - kept) / DescriptorsPerTexture : 0});
  if (window < 2) return options;  // no room to work ahead: the batch runs on one thread
  options.Workers = workers;
  options.MemoryBudget = budget;
  options.Window = static_cast<std::size_t>(window);
  return options;
}

TExportAhead::TExportAhead(const TBatchList& textures, const TBatchOptions& options)
    : textures_(textures),
      options_(options),
      window_(std::min(options.Window, MaxWindow)),
      ring_(window_) {
  if (window_ < 2) return;
  if (options.TightAddressSpace) {
    // One heap for all threads (each thread's own would reserve 64 MiB of address space) and
    // small stacks, as PlanBatch counted them.
    ::mallopt(M_ARENA_MAX, 1);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
      pthread_attr_setstacksize(&attributes, LimitedStackBytes);
      pthread_setattr_default_np(&attributes);
      pthread_attr_destroy(&attributes);
    }
  }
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

TAhead TExportAhead::Take(std::size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  assert(index == taken_);
  TAhead& slot = ring_[index % window_];
  awaited_ = index;
  resultReady_.wait(lock, [&] { return slot.State != TAhead::TState::Pending; });
  awaited_ = SIZE_MAX;
  TAhead outcome = std::move(slot);
  slot = TAhead();
  taken_ = index + 1;
  const bool wake =
      windowWaiters_ > 0 && taken_ + window_ - next_ >= std::max<std::size_t>(1, window_ / 4);
  lock.unlock();
  if (wake) windowFree_.notify_all();
  return outcome;
}

TAheadStats TExportAhead::Stats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

TAhead TExportAhead::Export(const cache::TTexture& texture) const {
  TAhead outcome;
  const cache::TFragment& first = texture.Fragments[0];
  try {
    const image::TExportOptions options = ExportOptionsFor(options_, texture);
    const image::TDecodedTexture decoded =
        image::DecodeTexture(texture.Format, first.Offset, first.PackedSize, first.UnpackedSize,
                             texture.Width, texture.Height, options);
    output::TPrepared prepared = image::WriteAhead(decoded, options);
    if (prepared.Output) {
      outcome.State = TAhead::TState::Prepared;
      outcome.Output = std::move(prepared.Output);
    } else {
      outcome.State = ShortOf(prepared) ? TAhead::TState::Exhausted : TAhead::TState::Redo;
    }
  } catch (const base::Exception& e) {
    if (Final(e)) {
      outcome.State = TAhead::TState::Failed;
      outcome.Message = e.Message();
    } else {
      outcome.State = base::IsShortage(e) ? TAhead::TState::Exhausted : TAhead::TState::Redo;
    }
  } catch (const std::bad_alloc&) {
    outcome.State = TAhead::TState::Exhausted;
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
  output::LeaveInterruptsToOthers();  // the reporting thread takes them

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
    const cache::TTexture& texture = *textures_[index];
    TAhead outcome;
    if (!WorthDoingAhead(texture, options_.Format)) {
      outcome.State = TAhead::TState::Redo;  // nothing to do ahead: cheap enough in turn
    } else {
      const std::uint64_t cost = Cost(texture, options_.Format);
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
      if (outcome.State == TAhead::TState::Prepared) ++stats_.Prepared;
    }
    TAhead& slot = ring_[index % window_];
    assert(outcome.State != TAhead::TState::Pending);
    assert(slot.State == TAhead::TState::Pending && !slot.Output);
    slot = std::move(outcome);
    if (awaited_ == index) resultReady_.notify_one();
  }
}

TBatchExporter::TBatchExporter(const TBatchList& textures, TBatchOptions options)
    : textures_(textures), options_(std::move(options)) {
  if (options_.Workers > 0 && options_.Window >= 2) {
    ahead_.emplace(textures_, options_);
    if (!ahead_->Running()) ahead_.reset();
  }
}

TAhead TBatchExporter::Take(std::size_t index) {
  if (!ahead_) return TAhead{TAhead::TState::Redo, std::nullopt, {}};
  return ahead_->Take(index);
}

bool TBatchExporter::Export(std::size_t index, std::string& message) {
  return Finish(index, Take(index), message);
}

bool TBatchExporter::Finish(std::size_t index, TAhead outcome, std::string& message) {
  const cache::TTexture& texture = *textures_[index];
  if (texture.Fragments.empty()) return true;
  switch (outcome.State) {
    case TAhead::TState::Failed:
      message = std::move(outcome.Message);
      return false;
    case TAhead::TState::Prepared:
      if (outcome.Output->StillValid()) {
        std::string failure;
        if (TryExport([&] { outcome.Output->Commit(); }, failure)) {
          if (ahead_) ahead_->Release(outcome.Output->TakeReplaced());
          return true;
        }
        // A rename that fails in turn where it would not on one thread: see below.
      }
      outcome.Output.reset();  // its temporary file goes before the export is done again
      break;
    case TAhead::TState::Exhausted:
      DropWorkAhead();
      break;
    default:
      break;
  }
  return ExportInTurn(texture, message);
}

bool TBatchExporter::ExportInTurn(const cache::TTexture& texture, std::string& message) {
  bool shortage = false;
  auto run = [&] {
    try {
      const image::TExportOptions options = ExportOptionsFor(options_, texture);
      const cache::TFragment& first = texture.Fragments[0];
      image::ExportTexture(texture.Format, first.Offset, first.PackedSize, first.UnpackedSize,
                           texture.Width, texture.Height, options);
    } catch (const base::Exception& e) {
      shortage = base::IsShortage(e);
      throw;
    } catch (const std::bad_alloc&) {
      shortage = true;
      throw;
    }
  };
  if (TryExport(run, message)) return true;
  if (!shortage || !ahead_) return false;
  // What the work ahead holds (memory, temporary files, replaced files not closed yet) may be
  // what was short: without it, the export gives what it gives on one thread.
  DropWorkAhead();
  message.clear();
  return TryExport(run, message);
}

void TBatchExporter::DropWorkAhead() {
  if (!ahead_) return;
  dropped_ = ahead_->Stats();
  ahead_.reset();
}

TAheadStats TBatchExporter::Stats() { return ahead_ ? ahead_->Stats() : dropped_; }

}  // namespace cli
