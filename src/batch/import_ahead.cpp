/*
 * Imports textures through an ordered worker pool, with the calling thread as fallback. The
 * constructor gives the pool callbacks for an item's cost, its import and the bytes its outcome
 * holds; Take asks the pool first and turns to ImportInTurn when it gets nothing or a Redo.
 */
#include "batch/import_ahead.h"

#include <algorithm>

namespace batch {

TPlan PlanImport(const std::vector<TImportItem>& items, const TMachine& machine,
                 std::optional<unsigned> threads) {
  TWorkload workload;
  workload.Jobs = items.size();
  workload.Ahead = items.size();
  for (const TImportItem& item : items) {
    // A refused item or one without fragments counts 0; a 1024x1024 texture counts 16 MiB for its
    // pictures alone.
    workload.LargestAhead = std::max(workload.LargestAhead, ImportPeakBytes(item));
  }
  workload.DescriptorsPerWorker = DescriptorsPerImporter;
  workload.SharesLeftoverThreads = true;
  return PlanWork(workload, machine, threads);
}

TImportAhead::TImportAhead(const std::vector<TImportItem>& items, const TImportOptions& options,
                           const TPlan& plan)
    : items_(items),
      options_(options),
      encodeThreads_(plan.InnerThreads),
      pool_(
          [&] {
            base::TPoolJobs<TImportOutcome> jobs;
            jobs.Count = items.size();
            // The callbacks read the caller's vector through items_, so it must outlive this
            // object.
            jobs.Cost = [this](std::size_t k) { return ImportPeakBytes(items_[k]); };
            jobs.Run = [this](std::size_t k) {
              return ImportTexture(items_[k], options_, TImportTurn::Ahead, encodeThreads_);
            };
            jobs.Held = [](const TImportOutcome& outcome) -> std::uint64_t {
              // Capacity, not size: spare room in the buffer is held too.
              return outcome.Payload.Stream.capacity();
            };
            return jobs;
          }(),
          plan.Pool) {}

TImportOutcome TImportAhead::Take(std::size_t k) {
  std::optional<TImportOutcome> outcome = pool_.Take(k);
  if (outcome && outcome->State != TImportOutcome::TState::Redo) return std::move(*outcome);
  // Given back (a shortage, or an error outside the family): one thread from here on.
  if (outcome) pool_.Drop();
  return ImportInTurn(k);
}

TImportOutcome TImportAhead::ImportInTurn(std::size_t k) {
  const bool ahead = pool_.Running();
  // In turn, an error outside the family is thrown on to Take's caller.
  TImportOutcome outcome = ImportTexture(items_[k], options_, TImportTurn::InTurn, encodeThreads_);
  // Ordinary refusals leave RanShort false, so only shortages are tried again, and only once.
  if (!ahead || !outcome.RanShort) return outcome;
  // What the work ahead holds may be what ran short: without it, the item gives what it gives on
  // one thread.
  pool_.Drop();
  return ImportTexture(items_[k], options_, TImportTurn::InTurn, encodeThreads_);
}

}  // namespace batch
