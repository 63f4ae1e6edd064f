#include "batch/plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>


namespace batch {
namespace {

// Descriptors the reporting thread keeps for itself: the standard streams, the data file and the
// cache's own files, a folder and its walk, the temporary file.
constexpr std::uint64_t ReportingDescriptors = 16;
// Under an address-space limit each worker's stack counts; workers get small ones there.
constexpr std::size_t LimitedStackBytes = 1 << 20;
// Room the process needs besides the exports: code, libraries, the catalogue's buffers.
constexpr std::uint64_t AddressSpaceSlack = 32 << 20;

unsigned Cores() {
  cpu_set_t set;
  unsigned cores = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
  if (cores == 0) cores = static_cast<unsigned>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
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
                                               unsigned threads, std::uint64_t budget) {
  const std::uint64_t fixed = AddressSpaceSlack + largest + threads * LimitedStackBytes;
  const std::uint64_t left = room > fixed ? room - fixed : 0;
  if (left < largest) return std::nullopt;
  return std::min(budget, left);
}

TPlan PlanWork(const TWorkload& workload, const TMachine& machine,
               std::optional<unsigned> threads) {
  TPlan plan;
  const unsigned wanted = WantedWorkers(machine, threads);
  if (wanted == 0) return plan;
  // Each worker keeps descriptors of its own, and a window of two jobs needs theirs.
  const std::uint64_t spare = machine.FreeDescriptors;
  const std::uint64_t fixed = ReportingDescriptors + 2 * workload.DescriptorsPerJob;
  const std::uint64_t fitting =
      spare > fixed ? (spare - fixed) / std::max<std::uint64_t>(1, workload.DescriptorsPerWorker)
                    : 0;
  const auto all = static_cast<unsigned>(std::min<std::uint64_t>(wanted, fitting));
  // No more workers than jobs to do ahead, and none for a single job.
  unsigned workers = static_cast<unsigned>(std::min<std::size_t>(all, workload.Ahead));
  if (workload.Jobs < 2) workers = 0;
  const unsigned inner =
      !workload.SharesLeftoverThreads ? 1 : workers > 0 ? std::max(1u, all / workers) : all;
  if (workers == 0 && inner <= 1) return plan;

  std::uint64_t budget = machine.PhysicalMemory / 4;
  if (const std::optional<std::uint64_t> room = machine.FreeAddressSpace) {
    // The threads then share one heap and get small stacks (SetProcessForPlan), and the largest
    // job in turn needs room beside the work ahead: where the limit leaves no room for the
    // largest job ahead too, everything runs on one thread.
    const std::optional<std::uint64_t> beside = BudgetBesideLimit(
        *room, workload.LargestAhead, std::max(workers, 1u) * inner, budget);
    if (!beside) return plan;
    budget = *beside;
    plan.TightAddressSpace = true;
  }
  plan.InnerThreads = inner;
  if (workers == 0) return plan;

  // Descriptors free now, less what the reporting thread and the workers keep for themselves.
  const std::uint64_t kept = ReportingDescriptors + workload.DescriptorsPerWorker * workers;
  const std::uint64_t byDescriptors =
      workload.DescriptorsPerJob == 0 ? MaxWindow
      : spare > kept                  ? (spare - kept) / workload.DescriptorsPerJob
                                      : 0;
  const std::uint64_t window =
      std::min<std::uint64_t>({WindowPerWorker * workers + WindowPerWorker, MaxWindow,
                               byDescriptors});
  if (window < 2) return plan;  // no room to work ahead
  plan.Pool = base::TPoolSize{workers, static_cast<std::size_t>(window), budget};
  return plan;
}

void SetProcessForPlan(const TPlan& plan) {
  if (!plan.TightAddressSpace || (plan.Pool.Workers == 0 && plan.InnerThreads <= 1)) return;
  ::mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) == 0) {
    pthread_attr_setstacksize(&attributes, LimitedStackBytes);
    pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
  }
}

}  // namespace batch
