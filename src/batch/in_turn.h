#pragma once

// The in-turn policy of the export of all textures: what the reporting thread does with each
// texture's outcome from the work ahead (commit it, export it again in turn, drop the work ahead).
//
// Invariants of the batch (TBatchExporter):
// 7. Files, folders, console lines and status are those of one thread: commits happen in
//    catalogue order on the reporting thread, and a commit is made only while the folder and the
//    target are what the worker saw, or took them for (else the texture is exported again in
//    turn).
// 8. On a shortage, from that texture on the batch runs as one thread would: an export in turn
//    that ran short while work ahead held resources is done once more without it, all work ahead
//    dropped first (workers stopped, temporary files removed, held files closed). A worker that
//    runs short hands its texture back Exhausted, which drops the work ahead at once instead of
//    after a failed attempt in turn.
// 9. --no-clobber keeps only the files that stood before the batch: one that the batch committed
//    itself (an earlier texture of the same name, or of a name that leads to the same file) is
//    known by its identity and replaced as without the option, so the last texture of a name owns
//    its file, as the import expects.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/file.h"
#include "batch/options.h"
#include "batch/work_ahead.h"
#include "cache/catalogue.h"

namespace batch {

// The export of all textures, one texture after another in catalogue order, with work ahead
// where the options allow it.
class TBatchExporter {
 public:
  TBatchExporter(const TBatchList& textures, TBatchOptions options, const TBatchPlan& plan);

  // Exports texture `index`; indices come in order, each once. A texture without fragments is
  // passed over. Returns false, with the message, when its export failed.
  bool Export(std::size_t index, std::string& message);

  // Export's two halves, so that tests can change the disk between them.
  TOutcome Take(std::size_t index);
  bool Finish(std::size_t index, TOutcome outcome, std::string& message);

  // What the work ahead did, also once it was dropped.
  TAheadStats Stats();
  // The textures whose file --no-clobber kept as it stood (their Export returned true).
  std::size_t KeptCount() const noexcept { return kept_; }
  bool WorkAhead() const noexcept { return ahead_.has_value(); }

 private:
  bool ExportInTurn(const cache::TTexture& texture, std::string& message);
  void DropWorkAhead();
  // With --no-clobber: remembers a file the batch committed; whether `file` is one of them.
  void Committed(const base::TFileId& file);
  bool CommittedHere(const base::TFileId& file) const;

  const TBatchList& textures_;
  const TBatchOptions options_;
  TAheadStats dropped_;
  std::size_t kept_ = 0;
  std::set<std::pair<dev_t, ino_t>> committed_;  // with --no-clobber only
  std::optional<TExportAhead> ahead_;
};

}  // namespace batch
