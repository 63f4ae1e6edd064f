#pragma once

#include <cstdint>
#include <optional>

#include "batch/options.h"

// How a batch runs on a machine: a function of what was measured (and of whether the batch's
// folder is empty), so that any machine can be planned for.
namespace batch {

// What the plan depends on, as measured at the start of the batch.
struct TMachine {
  unsigned Cores = 1;                             // the cores the process may run on
  std::uint64_t PhysicalMemory = 1ull << 30;      // bytes
  std::optional<std::uint64_t> FreeAddressSpace;  // under RLIMIT_AS: bytes left to map; else none
  std::uint64_t FreeDescriptors = UINT64_MAX;     // the soft limit less the descriptors open now
};

// Reads the cores from the affinity mask, the memory from sysconf, the address space and the
// descriptors from the limits and /proc/self.
TMachine MeasureMachine();

// How the batch of `textures` runs on `machine`: workers (`threads` when the user asked for a
// number, at most MaxWorkers, else one a core, none on one core, and no more than the textures
// to export ahead), the memory budget (a quarter of the memory, within what the address-space
// limit leaves) and the window (within the descriptors free). Where the pictures are small, the
// descriptors few or the address space too tight, no workers. The plan takes one look at the disk
// itself: whether options.Folder holds anything yet (FreshFolder). The other fields of `options`
// stay as given.
TBatchOptions PlanBatch(const TBatchList& textures, TBatchOptions options, const TMachine& machine,
                        std::optional<unsigned> threads);

// The workers a plan starts from: `threads` when the user asked for a number (at most
// MaxWorkers), else one a core, and none on one core, where the reporting thread is the one thread.
unsigned WantedWorkers(const TMachine& machine, std::optional<unsigned> threads);

// Under an address-space limit with `room` bytes free: the memory budget for the work ahead,
// `budget` at most, in what is left beside the largest job in turn (`largest` bytes) and the small
// stacks of `workers` threads (SetProcessForPlan); none where that leaves no room for the largest
// job ahead too, and the work runs on one thread.
std::optional<std::uint64_t> BudgetBesideLimit(std::uint64_t room, std::uint64_t largest,
                                               unsigned workers, std::uint64_t budget);

// The process-wide settings a plan asks for, made once before the workers start: under a tight
// address space one malloc arena for all threads (each thread's own would reserve 64 MiB of
// address space) and small thread stacks, as PlanBatch counted them. Nothing otherwise.
void SetProcessForPlan(const TBatchOptions& plan);

}  // namespace batch
