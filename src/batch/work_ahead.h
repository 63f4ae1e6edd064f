#pragma once

// The export of all textures on the worker pool: workers decode each large texture and write it to
// a temporary file ahead of its turn; only the reporting thread commits (renames) it, in catalogue
// order. The pool's own invariants (claims, admission, order, drop, signals) are in
// base/ordered_pool.h; these are the export's:
// 1. Workers never make folders, rename or write in place: TReplacement::Prepare gives up
//    wherever the turn would do one of them. What could depend on the exports before it (a
//    folder to make, a device, a refused path, an error outside the family) comes back Redo and
//    is exported again in turn; a shortage (memory, disk, descriptors) comes back Exhausted.
// 2. Beneath a folder that held nothing when the batch began (FreshFolder), workers do not look
//    at their targets: whatever stands at one was put there since, by an earlier texture or by
//    someone else, and the commit, which renames only onto a missing target, leaves such a
//    texture to be exported again in turn.
// 3. A texture's cost is what its export holds at its peak (PeakBytes); its outcome holds no
//    memory, only its temporary file, so the budget bounds the bytes in flight. Small textures
//    are not worth a worker where the targets are looked at: they cost nothing and come back
//    Redo at once.
// 4. The window is bounded by the descriptors free at the start (DescriptorsPerTexture for each
//    texture in it) and by the clean-up slots (MaxWindow).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/file.h"
#include "base/ordered_pool.h"
#include "batch/options.h"
#include "batch/plan.h"
#include "cache/catalogue.h"
#include "output/replacement.h"

namespace batch {

// A texture in the window holds its folder and the file it replaces, and that file once more after
// the commit, until a worker closes it; a worker holds a few more while it exports.
constexpr std::uint64_t DescriptorsPerTexture = 3;
constexpr std::uint64_t DescriptorsPerExporter = 6;

// How the export of all textures runs: the plan of its work ahead, and whether the folder held
// nothing when it was planned (then every texture is worth doing ahead, and workers take their
// targets for missing without a look; the commit checks that they are).
struct TBatchPlan {
  TPlan Work;
  bool FreshFolder = false;
};

// The plan of the batch of `textures` on `machine` (PlanWork): the textures worth doing ahead are
// the large ones (in a fresh folder every one), where they make up at least half of the batch's
// bytes, else none. The plan takes one look at the disk itself: whether options.Folder holds
// anything yet, and only where workers are wanted at all.
TBatchPlan PlanBatch(const TBatchList& textures, const TBatchOptions& options,
                     const TMachine& machine, std::optional<unsigned> threads);

// The outcome of one texture exported ahead of its turn.
struct TOutcome {
  enum class TState { Prepared, Failed, Redo, Exhausted, Kept };
  TState State = TState::Redo;
  std::optional<output::TReplacement> Output;  // Prepared: the finished temporary file
  std::string Message;                         // Failed: the error, which no later step can change
  // Prepared: the file the commit puts at the path. Kept: what stood there when the worker looked
  // (nothing: it came since), which stays unless the batch wrote it itself.
  std::optional<base::TFileId> File;
};  // Kept: --no-clobber, and a file stands at the texture's path

struct TAheadStats {
  unsigned Workers = 0;            // threads started
  std::size_t Prepared = 0;        // textures written ahead
  std::uint64_t PeakInFlight = 0;  // the most bytes of payloads and pictures in flight at once
};

// The export's jobs on the pool.
class TExportAhead {
 public:
  TExportAhead(const TBatchList& textures, const TBatchOptions& options, const TBatchPlan& plan);

  // Whether any worker runs; without one every outcome is Redo.
  bool Running() const noexcept { return pool_.Running(); }

  // Waits for texture `index` (taken in order, each once) and hands over its outcome: Redo where
  // nothing was done ahead.
  TOutcome Take(std::size_t index);

  // Hands a file that a commit replaced to the workers, which close it between their exports:
  // the last close frees what the file held, work the reporting thread need not wait for.
  void Release(base::TFile replaced) { pool_.CloseAside(std::move(replaced)); }

  TAheadStats Stats();

 private:
  TOutcome Export(const cache::TTexture& texture);

  const TBatchList& textures_;
  const TBatchOptions options_;
  const bool freshFolder_;
  std::atomic<std::size_t> prepared_{0};
  base::TOrderedPool<TOutcome> pool_;  // last: its workers use the members above
};

}  // namespace batch
