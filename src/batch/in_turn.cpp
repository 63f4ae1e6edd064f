#include "batch/in_turn.h"

#include <errno.h>

#include <new>
#include <utility>

#include "base/errors.h"
#include "batch/export.h"
#include "batch/try_export.h"

namespace batch {
TBatchExporter::TBatchExporter(const TBatchList& textures, TBatchOptions options,
                               const TBatchPlan& plan)
    : textures_(textures), options_(std::move(options)) {
  if (plan.Work.Pool.Workers > 0) {
    ahead_.emplace(textures_, options_, plan);
    if (!ahead_->Running()) ahead_.reset();
  }
}

TOutcome TBatchExporter::Take(std::size_t index) {
  if (!ahead_) return TOutcome();
  return ahead_->Take(index);
}

bool TBatchExporter::Export(std::size_t index, std::string& message) {
  return Finish(index, Take(index), message);
}

bool TBatchExporter::Finish(std::size_t index, TOutcome outcome, std::string& message) {
  const cache::TTexture& texture = *textures_[index];
  if (texture.Fragments.empty()) return true;
  switch (outcome.State) {
    case TOutcome::TState::Failed:
      message = std::move(outcome.Message);
      return false;
    case TOutcome::TState::Prepared:
      if (outcome.Output->StillValid()) {
        std::string failure;
        if (TryExport([&] { outcome.Output->Commit(); }, failure)) {
          if (outcome.File) Committed(*outcome.File);
          if (ahead_) ahead_->Release(outcome.Output->TakeReplaced());
          return true;
        }
        // A rename that fails in turn where it would not on one thread: see below.
      }
      outcome.Output.reset();  // its temporary file goes before the export is done again
      break;
    case TOutcome::TState::Exhausted:
      DropWorkAhead();
      break;
    case TOutcome::TState::Kept:
      if (outcome.File && !CommittedHere(*outcome.File)) {
        ++kept_;
        return true;
      }
      break;  // the batch's own file, or one that came after the worker looked: looked at in turn
    default:
      break;
  }
  return ExportInTurn(texture, message);
}

bool TBatchExporter::ExportInTurn(const cache::TTexture& texture, std::string& message) {
  TExportOptions options = ExportOptionsFor(options_, texture);
  if (const std::optional<base::TFileId> standing = StandingToKeep(options)) {
    if (!CommittedHere(*standing)) {
      ++kept_;
      return true;  // not even decoded
    }
    options.Existing = output::TExisting::Replace;
  }
  const bool keep = options.Existing == output::TExisting::Keep;
  bool shortage = false;
  bool came = false;  // a file came to stand at the path meanwhile, which --no-clobber keeps
  base::TFileId written;
  auto run = [&] {
    try {
      const cache::TFragment& first = texture.Fragments[0];
      written = ExportTexture(texture.Format, first.Offset, first.PackedSize, first.UnpackedSize,
                              texture.Width, texture.Height, options);
    } catch (const base::EFOpenError& e) {
      came = keep && e.SystemError() == EEXIST;
      shortage = base::IsShortage(e);
      throw;
    } catch (const base::Exception& e) {
      shortage = base::IsShortage(e);
      throw;
    } catch (const std::bad_alloc&) {
      shortage = true;
      throw;
    }
  };
  if (TryExport(run, message)) {
    Committed(written);
    return true;
  }
  if (came) {
    message.clear();
    ++kept_;
    return true;
  }
  if (!shortage || !ahead_) return false;
  // What the work ahead holds (memory, temporary files, replaced files not closed yet) may be
  // what was short: without it, the export gives what it gives on one thread.
  DropWorkAhead();
  message.clear();
  if (!TryExport(run, message)) return false;
  Committed(written);
  return true;
}

void TBatchExporter::DropWorkAhead() {
  if (!ahead_) return;
  dropped_ = ahead_->Stats();
  ahead_.reset();
}

void TBatchExporter::Committed(const base::TFileId& file) {
  if (options_.Existing != output::TExisting::Keep) return;
  // Past the export's own errors: a batch that cannot remember its files ends as uncaught.
  base::SizeTo([&] { committed_.emplace(file.Device, file.Inode); });
}

bool TBatchExporter::CommittedHere(const base::TFileId& file) const {
  return committed_.count({file.Device, file.Inode}) != 0;
}

TAheadStats TBatchExporter::Stats() { return ahead_ ? ahead_->Stats() : dropped_; }

}  // namespace batch
