#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/ordered_pool.h"
#include "output/interrupts.h"

// How a job list runs on a machine: one planner for every use of the worker pool (the export of
// all textures, the import), a function of what was measured, so that any machine can be planned
// for. What the user's side asks (TWorkload) and what the plan gives (TPlan) are separate types.
namespace batch {

// The most workers beside the reporting thread.
constexpr unsigned MaxWorkers = 24;
// The window: 16 jobs a worker keep each busy while the reporting thread takes outcomes in order,
// also while a large job at the head of the window takes one worker many times as long as the
// others take for theirs, or the reporting thread loses its core for a while.
constexpr std::size_t WindowPerWorker = 16;
// Each texture exported ahead holds its finished temporary file until its turn, and the export in
// turn holds one more: the window is bounded by the clean-up slots.
constexpr std::size_t MaxWindow = 400;
static_assert(MaxWindow + 1 <= output::CleanupSlotCount,
              "work ahead would run out of clean-up slots");

// What the plan depends on, as measured at the start.
struct TMachine {
  unsigned Cores = 1;                             // the cores the process may run on
  std::uint64_t PhysicalMemory = 1ull << 30;      // bytes
  std::optional<std::uint64_t> FreeAddressSpace;  // under RLIMIT_AS: bytes left to map; else none
  std::uint64_t FreeDescriptors = UINT64_MAX;     // the soft limit less the descriptors open now
};

// Reads the cores from the affinity mask, the memory from sysconf, the address space and the
// descriptors from the limits and /proc/self.
TMachine MeasureMachine();

// What a job list asks of the machine.
struct TWorkload {
  std::size_t Jobs = 0;
  std::size_t Ahead = 0;           // jobs worth doing on a worker; 0: every job in turn
  std::uint64_t LargestAhead = 0;  // the peak bytes of the largest of those
  std::uint64_t DescriptorsPerJob = 0;     // held by a job in the window until its turn
  std::uint64_t DescriptorsPerWorker = 0;  // held by a worker while it runs a job
  // Threads beyond one a job share the inner work of each job (the rows of a picture).
  bool SharesLeftoverThreads = false;
};

// How it runs.
struct TPlan {
  base::TPoolSize Pool;            // Workers 0: every job in turn, on the reporting thread
  bool TightAddressSpace = false;  // under RLIMIT_AS: one heap for all threads, small stacks
  unsigned InnerThreads = 1;       // threads that share one job's inner work
};

// The workers a plan starts from: `threads` when the user asked for a number (at most
// MaxWorkers), else one a core, and none on one core, where the reporting thread is the one thread.
unsigned WantedWorkers(const TMachine& machine, std::optional<unsigned> threads);

// Under an address-space limit with `room` bytes free: the memory budget for the work ahead,
// `budget` at most, in what is left beside the largest job in turn (`largest` bytes) and the small
// stacks of `threads` threads (SetProcessForPlan); none where that leaves no room for the largest
// job ahead too, and the work runs on one thread.
std::optional<std::uint64_t> BudgetBesideLimit(std::uint64_t room, std::uint64_t largest,
                                               unsigned threads, std::uint64_t budget);

// The plan of `workload` on `machine`: the wanted workers (WantedWorkers), no more than the
// descriptors free leave room for (each worker's own, the reporting thread's and a window of two
// jobs) nor than the jobs worth doing ahead, and none for fewer than two jobs; a quarter of the
// memory as the budget, within what an address-space limit leaves (BudgetBesideLimit); the window
// (WindowPerWorker a worker and one worker's more, at most MaxWindow, within the descriptors free),
// and with no room for a window of two, no workers. Where leftover threads may share a job's
// inner work, each job gets the threads the workers leave (all of them for a single job).
TPlan PlanWork(const TWorkload& workload, const TMachine& machine, std::optional<unsigned> threads);

// The process-wide settings a plan asks for, made once before its threads start: under a tight
// address space one malloc arena for all threads (each thread's own would reserve 64 MiB of
// address space) and small thread stacks, as PlanWork counted them. Nothing otherwise.
void SetProcessForPlan(const TPlan& plan);

}  // namespace batch
