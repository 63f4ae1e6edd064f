#include "batch/plan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "batch/work_ahead.h"

namespace batch {
namespace {

// Descriptors the reporting thread keeps for itself (standard streams, the data file, a folder
// and its walk, the temporary file), and a worker while it exports.
constexpr std::uint64_t ReportingDescriptors = 16;
constexpr std::uint64_t WorkerDescriptors = 6;
// Under an address-space limit each worker's stack counts; workers get small ones there.
constexpr std::size_t LimitedStackBytes = 1 << 20;
// Room the process needs besides the exports: code, libraries, the catalogue's buffers.
constexpr std::uint64_t AddressSpaceSlack = 32 << 20;

// The textures that workers would export ahead, where they make up at least half of the batch's
// bytes; otherwise 0, and the batch runs on one thread: with workers around, the many small
// exports that the reporting thread does in turn get slower, not faster.
std::size_t TexturesAhead(const TBatchList& textures, image::TImageFormat format,
                          bool freshFolder) {
  std::uint64_t all = 0;
  std::uint64_t ahead = 0;
  std::size_t count = 0;
  for (const cache::TTexture* entry : textures) {
    const cache::TTexture& texture = *entry;
    if (texture.Fragments.empty()) continue;
    all += WorkBytes(texture, format);
    if (WorthDoingAhead(texture, freshFolder)) {
      ahead += WorkBytes(texture, format);
      ++count;
    }
  }
  return ahead > 0 && ahead >= all / 2 ? count : 0;
}

// Whether `folder` (a descriptor or AT_FDCWD) holds nothing but "." and "..". False where it
// cannot be read: the targets are looked at then, as anywhere else.
bool HoldsNothing(int folder) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* entries = ::fdopendir(fd);
  if (entries == nullptr) {
    ::close(fd);
    return false;
  }
  bool empty = true;
  errno = 0;
  while (const dirent* entry = ::readdir(entries)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  if (errno != 0) empty = false;
  ::closedir(entries);
  return empty;
}

unsigned Cores() {
  cpu_set_t set;
  unsigned cores = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return cores;
}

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

}  // namespace

TMachine MeasureMachine() {
  TMachine machine;
  machine.Cores = Cores();
  machine.PhysicalMemory = PhysicalMemory();
  machine.FreeAddressSpace = FreeAddressSpace();
  machine.FreeDescriptors = FreeDescriptors();
  return machine;
}

unsigned WantedWorkers(const TMachine& machine, std::optional<unsigned> threads) {
  return threads             ? std::min(*threads, MaxWorkers)
         : machine.Cores > 1 ? std::min(machine.Cores, MaxWorkers)
                             : 0;
}

std::optional<std::uint64_t> BudgetBesideLimit(std::uint64_t room, std::uint64_t largest,
                                               unsigned workers, std::uint64_t budget) {
  const std::uint64_t fixed = AddressSpaceSlack + largest + workers * LimitedStackBytes;
  const std::uint64_t left = room > fixed ? room - fixed : 0;
  if (left < largest) return std::nullopt;
  return std::min(budget, left);
}

TBatchOptions PlanBatch(const TBatchList& textures, TBatchOptions options, const TMachine& machine,
                        std::optional<unsigned> threads) {
  options.Workers = 0;
  options.MemoryBudget = 0;
  options.Window = 0;
  options.TightAddressSpace = false;
  options.FreshFolder = false;
  const unsigned wanted = WantedWorkers(machine, threads);
  // Where no worker is wanted, the folder is not read.
  if (textures.size() < 2 || wanted == 0) return options;
  const bool fresh = HoldsNothing(options.Folder);
  const std::size_t ahead = TexturesAhead(textures, options.Format, fresh);
  // No more workers than there are textures to export ahead.
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(wanted, ahead));
  if (workers == 0) return options;

  std::uint64_t budget = machine.PhysicalMemory / 4;
  if (const std::optional<std::uint64_t> room = machine.FreeAddressSpace) {
    // The workers then share one heap and get small stacks (SetProcessForPlan), and the largest
    // export in turn needs room beside the work ahead: where the limit leaves no room for the
    // largest export ahead too, the batch runs on one thread.
    std::uint64_t largest = 0;
    for (const cache::TTexture* texture : textures) {
      if (WorthDoingAhead(*texture, fresh)) {
        largest = std::max(largest, PeakBytes(*texture, options.Format));
      }
    }
    const std::optional<std::uint64_t> beside = BudgetBesideLimit(*room, largest, workers, budget);
    if (!beside) return options;
    budget = *beside;
    options.TightAddressSpace = true;
  }

  // Descriptors free now, less what the reporting thread and the workers need for themselves.
  const std::uint64_t spare = machine.FreeDescriptors;
  const std::uint64_t kept = ReportingDescriptors + WorkerDescriptors * workers;
  const std::uint64_t window =
      std::min<std::uint64_t>({WindowPerWorker * workers + WindowPerWorker, MaxWindow,
                               spare > kept ? (spare - kept) / DescriptorsPerTexture : 0});
  if (window < 2) return options;  // no room to work ahead: the batch runs on one thread
  options.Workers = workers;
  options.MemoryBudget = budget;
  options.Window = static_cast<std::size_t>(window);
  options.FreshFolder = fresh;
  return options;
}

void SetProcessForPlan(const TBatchOptions& plan) {
  if (plan.Workers == 0 || !plan.TightAddressSpace) return;
  ::mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) == 0) {
    pthread_attr_setstacksize(&attributes, LimitedStackBytes);
    pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
  }
}

}  // namespace batch
