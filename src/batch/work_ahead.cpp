#include "batch/work_ahead.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "base/errors.h"
#include "batch/export.h"
#include "image/texture.h"
#include "output/interrupts.h"

namespace batch {
namespace {

// Errors that belong to the texture itself, which its export in turn would raise again.
bool BelongsToTexture(const base::Exception& e) {
  return !base::IsShortage(e) && dynamic_cast<const base::EFOpenError*>(&e) == nullptr;
}

// Where the work ahead ran out of something (memory, disk, descriptors) that one thread might have.
bool RanShort(const output::TPrepared& prepared) {
  return base::IsShortage(prepared.Error) || prepared.Refusal == output::TRefusal::Unwritten;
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

// The batch as the planner sees it. The textures worth doing ahead count only where they make up
// at least half of the batch's bytes; otherwise none, and the batch runs on one thread: with
// workers around, the many small exports that the reporting thread does in turn get slower, not
// faster.
TWorkload WorkloadOf(const TBatchList& textures, image::TImageFormat format, bool freshFolder) {
  TWorkload workload;
  workload.Jobs = textures.size();
  workload.DescriptorsPerJob = DescriptorsPerTexture;
  workload.DescriptorsPerWorker = DescriptorsPerExporter;
  std::uint64_t all = 0;
  std::uint64_t ahead = 0;
  for (const cache::TTexture* entry : textures) {
    const cache::TTexture& texture = *entry;
    if (texture.Fragments.empty()) continue;
    all += WorkBytes(texture, format);
    if (WorthDoingAhead(texture, freshFolder)) {
      ahead += WorkBytes(texture, format);
      ++workload.Ahead;
      workload.LargestAhead = std::max(workload.LargestAhead, PeakBytes(texture, format));
    }
  }
  if (ahead == 0 || ahead < all / 2) workload.Ahead = 0;
  return workload;
}

}  // namespace

TBatchPlan PlanBatch(const TBatchList& textures, const TBatchOptions& options,
                     const TMachine& machine, std::optional<unsigned> threads) {
  TBatchPlan plan;
  // Where no worker is wanted, the folder is not read.
  if (textures.size() < 2 || WantedWorkers(machine, threads) == 0) return plan;
  const bool fresh = HoldsNothing(options.Folder);
  plan.Work = PlanWork(WorkloadOf(textures, options.Format, fresh), machine, threads);
  plan.FreshFolder = fresh && plan.Work.Pool.Workers > 0;
  return plan;
}

TExportAhead::TExportAhead(const TBatchList& textures, const TBatchOptions& options,
                           const TBatchPlan& plan)
    : textures_(textures),
      options_(options),
      freshFolder_(plan.FreshFolder),
      pool_(
          [&] {
            base::TPoolJobs<TOutcome> jobs;
            jobs.Count = textures.size();
            jobs.Cost = [this](std::size_t index) {
              const cache::TTexture& texture = *textures_[index];
              // Nothing to do ahead: cheap enough in turn, and no memory to wait for.
              return WorthDoingAhead(texture, freshFolder_) ? PeakBytes(texture, options_.Format)
                                                            : 0;
            };
            jobs.Run = [this](std::size_t index) {
              const cache::TTexture& texture = *textures_[index];
              if (!WorthDoingAhead(texture, freshFolder_)) return TOutcome();
              return Export(texture);
            };
            // The reporting thread takes the interrupts, and the temporary files that workers
            // create are watched steps (output/interrupts.h).
            jobs.OnWorkerStart = output::LeaveInterruptsToOthers;
            return jobs;
          }(),
          plan.Work.Pool) {}

TOutcome TExportAhead::Take(std::size_t index) {
  std::optional<TOutcome> outcome = pool_.Take(index);
  return outcome ? std::move(*outcome) : TOutcome();
}

TAheadStats TExportAhead::Stats() {
  const base::TPoolStats pool = pool_.Stats();
  TAheadStats stats;
  stats.Workers = pool.Workers;
  stats.Prepared = prepared_.load();
  stats.PeakInFlight = pool.PeakHeld;
  return stats;
}

TOutcome TExportAhead::Export(const cache::TTexture& texture) {
  TOutcome outcome;
  const cache::TFragment& first = texture.Fragments[0];
  try {
    TExportOptions options = ExportOptionsFor(options_, texture);
    options.FreshRoot = freshFolder_;
    if (!freshFolder_) {
      outcome.File = StandingToKeep(options);
      if (outcome.File) {
        outcome.State = TOutcome::TState::Kept;
        return outcome;
      }
    }
    const image::TDecodedTexture decoded =
        image::DecodeTexture(texture.Format, first.Offset, first.PackedSize, first.UnpackedSize,
                             texture.Width, texture.Height, options);
    base::TFileId written;
    output::TPrepared prepared = WriteAhead(decoded, options, written);
    if (prepared.Output) {
      outcome.State = TOutcome::TState::Prepared;
      outcome.Output = std::move(prepared.Output);
      outcome.File = written;
      ++prepared_;
    } else if (prepared.Refusal == output::TRefusal::Exists) {
      outcome.State = TOutcome::TState::Kept;
    } else {
      outcome.State = RanShort(prepared) ? TOutcome::TState::Exhausted : TOutcome::TState::Redo;
    }
  } catch (const base::Exception& e) {
    if (BelongsToTexture(e)) {
      outcome.State = TOutcome::TState::Failed;
      outcome.Message = e.Message();
    } else {
      outcome.State = base::IsShortage(e) ? TOutcome::TState::Exhausted : TOutcome::TState::Redo;
    }
  } catch (const std::bad_alloc&) {
    outcome.State = TOutcome::TState::Exhausted;
  } catch (...) {
    outcome.State = TOutcome::TState::Redo;  // in turn it ends the run as it would on one thread
  }
  return outcome;
}

}  // namespace batch
