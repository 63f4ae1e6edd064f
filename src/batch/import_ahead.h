#pragma once

// The import on the worker pool: workers import the items ahead of the reporting thread, which
// takes the outcomes in catalogue order and appends the payloads (the cache update is the
// reporting thread's alone). The pool's own invariants (claims, admission, order, drop, signals)
// are in base/ordered_pool.h; these are the import's:
// 1. Each outcome is a function of its texture, its image and the options alone, so the output
//    is that of one thread.
// 2. An item costs its peak (ImportPeakBytes) while it runs, and its outcome keeps the bytes of
//    the new payload until it is taken.
// 3. Workers read and compute only: they open no file for writing and hold no descriptor past the
//    item they work on.
// 4. On a shortage, from that item on the import runs as one thread would: an item a worker gave
//    back is done again in turn once all work ahead is dropped, and an item in turn that ran short
//    while work ahead held memory is done once more without it.

#include <cstddef>
#include <optional>
#include <vector>

#include "base/ordered_pool.h"
#include "batch/find_images.h"
#include "batch/import_texture.h"
#include "batch/plan.h"

namespace batch {

// A worker holds the data file, a folder and an image while it imports.
constexpr std::uint64_t DescriptorsPerImporter = 4;

// The plan of the import of `items` on `machine` (PlanWork): every item is worth a worker, and
// threads left over share the rows of each picture (all of them for a single item).
TPlan PlanImport(const std::vector<TImportItem>& items, const TMachine& machine,
                 std::optional<unsigned> threads);

// The import's jobs on the pool, and the items done in turn.
class TImportAhead {
 public:
  TImportAhead(const std::vector<TImportItem>& items, const TImportOptions& options,
               const TPlan& plan);

  // The outcome of item `k` (taken in order, each once): done ahead, or here in turn where no
  // worker runs or a worker gave it back.
  TImportOutcome Take(std::size_t k);

 private:
  TImportOutcome ImportInTurn(std::size_t k);

  const std::vector<TImportItem>& items_;
  const TImportOptions options_;
  const unsigned encodeThreads_;
  base::TOrderedPool<TImportOutcome> pool_;  // last: its workers use the members above
};

}  // namespace batch
