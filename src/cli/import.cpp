#include "cli/import.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "batch/find_images.h"
#include "batch/import_ahead.h"
#include "batch/plan.h"
#include "cache/cache_update.h"
#include "cache/originals.h"
#include "cli/console.h"
#include "cli/run.h"
#include "cli/run_steps.h"
#include "cli/settings.h"
#include "output/cache_files.h"

namespace cli {
namespace {

constexpr std::int64_t QuietMilliseconds = 1000;

struct TCounts {
  std::size_t Replaced = 0;
  std::size_t Unchanged = 0;
  std::size_t Refused = 0;
};

void ReportRefused(std::string_view name, std::string_view message, TCounts& counts) {
  WriteLine(StandardError, {"Error while importing(", name, "): ", message});
  WriteLine(StandardOutput, {"Refused(", name, ")"});
  ++counts.Refused;
}

void ReportReplaced(std::string_view name, const batch::TImportOutcome& outcome) {
  const std::string quality =
      std::isinf(outcome.Psnr) ? std::string("lossless") : "PSNR " + PsnrText(outcome.Psnr) + " dB";
  std::string kept;
  if (outcome.Payload.KeptBytes > 0) {
    kept = ", kept " + base::Decimal(static_cast<std::int64_t>(outcome.Payload.KeptBytes)) +
           " bytes past the top level";
  }
  WriteLine(StandardOutput, {"Replaced(", name, "): ", quality, kept});
}

}  // namespace

std::optional<std::string> ImportProgressLine(std::int64_t i, std::int64_t n,
                                              std::int64_t elapsed) {
  if (elapsed <= QuietMilliseconds) return std::nullopt;
  return ProgressLine(i, n, elapsed);
}

std::string PsnrText(double psnr) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", psnr);
  return text;
}

namespace {

// The indices of the textures --match selects, in catalogue order.
std::vector<std::size_t> SelectedTextures(const TSettings& settings,
                                          const std::vector<cache::TTexture>& textures) {
  std::vector<std::size_t> selected;
  for (std::size_t k = 0; k < textures.size(); ++k) {
    if (Selected(settings, textures[k].Name)) base::SizeTo([&] { selected.push_back(k); });
  }
  return selected;
}

// The import folder, which must open and be searchable: one that cannot be looked into is the
// error of a missing one, not a folder without images. EFOpenError quoting `dir`.
base::TFile OpenImportFolder(const std::string& dir) {
  base::TFile folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status;
  // O_PATH opens a folder without search permission; looking up "." in it needs that permission.
  if (!folder.IsOpen() || ::fstatat(folder.Fd(), ".", &status, 0) != 0) {
    throw base::EFOpenError(dir, errno);
  }
  return folder;
}

// Writes the lines of the skipped textures before catalogue index `before`, from `next` on.
void ReportSkipped(const std::vector<batch::TSkippedImage>& skipped, std::size_t before,
                   std::size_t& next) {
  for (; next < skipped.size() && skipped[next].Index < before; ++next) {
    const batch::TSkippedImage& s = skipped[next];
    if (s.Owner->Name == s.Texture->Name) {
      WriteLine(StandardOutput,
                {"Skipped(", s.Texture->Name,
                 "): another texture of this name comes later in the catalogue; its export wrote ",
                 s.Path});
    } else {
      WriteLine(StandardOutput,
                {"Skipped(", s.Texture->Name, "): the texture ", s.Owner->Name,
                 ", later in the catalogue, reads the same file; its export wrote ", s.Path});
    }
  }
}

// The line of the first change that took the cache as it stood as the new original.
void ReportNewOriginal(const TSettings& settings, const cache::TCacheUpdate& update) {
  const std::string_view files[] = {settings.HeaderFile, " and ", settings.DataFile};
  if (update.NewOriginal() == cache::TNewOriginal::Replaced) {
    WriteLine(StandardOutput, {"Taken as the original: ", files[0], files[1], files[2],
                               ", replaced since the last import (a game update?)"});
  } else {
    const std::string backup = update.BackupPath();
    WriteLine(StandardOutput,
              {"Taken as the original: ", files[0], files[1], files[2], " as they are; ", backup,
               ", which had no record, is kept as ", backup, ".earlier"});
  }
}

// Takes one item's outcome into the update and writes its line.
void Report(const TSettings& settings, cache::TCacheUpdate& update, const batch::TImportItem& item,
            const batch::TImportOutcome& outcome, TCounts& counts) {
  const std::string_view name = item.Texture->Name;
  switch (outcome.State) {
    case batch::TImportOutcome::TState::Unchanged:
      WriteLine(StandardOutput, {"Unchanged(", name, ")"});
      ++counts.Unchanged;
      return;
    case batch::TImportOutcome::TState::Refused:
      ReportRefused(name, outcome.Message, counts);
      return;
    default:
      break;
  }
  // A payload the data file has no room for is refused and the update goes on; every other
  // failure raises, the update ended and the appended payloads cut back.
  const cache::TReplaceResult replaced = update.Replace(item.Index, outcome.Payload);
  if (replaced.TookOriginal) ReportNewOriginal(settings, update);
  if (replaced.Refused()) {
    ReportRefused(name, replaced.Refusal, counts);
    return;
  }
  ReportReplaced(name, outcome);
  ++counts.Replaced;
}

// --cache-out at the folder that holds the cache, under any name ("." or "DIR//" or a symlink to
// it), or at a folder whose file of that name is one of the cache's, would replace the originals:
// the usage error that says so, or nothing.
std::optional<int> RefuseCacheOutOverTheCache(const TSettings& settings) {
  if (settings.CacheOut.empty()) return std::nullopt;
  struct stat out;
  if (::stat(settings.CacheOut.c_str(), &out) != 0) return std::nullopt;  // made by the import
  for (const std::string* file : {&settings.HeaderFile, &settings.DataFile}) {
    struct stat folder, original, there;
    const bool sameFolder =
        ::stat(output::FolderOf(*file).c_str(), &folder) == 0 && base::SameFile(folder, out);
    const std::string beneath = settings.CacheOut + "/" + output::NameOf(*file);
    const bool sameFile = ::stat(file->c_str(), &original) == 0 &&
                          ::stat(beneath.c_str(), &there) == 0 && base::SameFile(original, there);
    if (!sameFolder && !sameFile) continue;
    WriteLine(StandardOutput, ProgramPath() +
                                  ": option \"--cache-out\" takes a folder other than the cache's, "
                                  "not \"" +
                                  settings.CacheOut + "\" (it would write over \"" + *file + "\")");
    return ExitUsageError;
  }
  return std::nullopt;
}

}  // namespace

int RestoreOriginals(TRunContext& run) {
  const TSettings& settings = run.Settings;
  const cache::TRestoreResult restored =
      cache::RestoreOriginals(settings.HeaderFile, settings.DataFile);
  const std::string_view files[] = {settings.HeaderFile, " and ", settings.DataFile};
  switch (restored.Outcome) {
    case cache::TRestoreOutcome::Restored:
      WriteLine(StandardOutput,
                {"Restored: ", files[0], files[1], files[2], " are the originals again"});
      return ExitSuccess;
    case cache::TRestoreOutcome::Untouched:
      WriteLine(StandardOutput, {"Nothing to restore: ", files[0], files[1], files[2],
                                 " are the originals (no import changed them)"});
      return ExitSuccess;
    case cache::TRestoreOutcome::Replaced:
      WriteLine(StandardOutput,
                {"Nothing to restore: ", files[0], files[1], files[2],
                 " were replaced since the last import (a game update?) and are the originals"});
      return ExitSuccess;
    case cache::TRestoreOutcome::EarlierBackup:
      break;
  }
  WriteLine(StandardError,
            {"Cannot restore: ", restored.Backup,
             " has no record of the data file it belongs to (an earlier version made "
             "it); copy it back by hand only if the game was not updated since"});
  return ExitExportFailed;
}

int ImportImages(TRunContext& run) {
  const TSettings& settings = run.Settings;
  if (const std::optional<int> usage = RefuseCacheOutOverTheCache(settings)) return *usage;
  const auto start = std::chrono::system_clock::now();
  cache::TCacheUpdateOptions updateOptions;
  updateOptions.OutDir = settings.CacheOut;
  cache::TCacheUpdate update =
      cache::TCacheUpdate::Begin(settings.HeaderFile, settings.DataFile, updateOptions);
  const std::vector<cache::TTexture>& textures = update.Textures();
  const base::TFile folder = OpenImportFolder(settings.ImportDir);

  const std::vector<std::size_t> selected = SelectedTextures(settings, textures);
  const bool selectsNothing = !settings.Match.empty() && selected.empty();
  if (selectsNothing) ReportEmptySelection(settings);

  batch::TImportOptions options;
  options.DataFile = settings.DataFile;
  options.Folder = folder.Fd();
  options.Format = settings.Format;
  options.Quality = settings.Quality.value_or(image::TQuality::Normal);
  const batch::TFoundImages found =
      batch::FindImages(textures, selected, options.Folder, options.Format);
  const std::vector<batch::TImportItem>& items = found.Items;
  const batch::TPlan plan = batch::PlanImport(items, batch::MeasureMachine(), settings.Threads);
  batch::SetProcessForPlan(plan);  // before the workers start

  TCounts counts;
  {
    batch::TImportAhead ahead(items, options, plan);
    const auto n = static_cast<std::int64_t>(items.size());
    std::size_t nextSkipped = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      ReportSkipped(found.Skipped, items[k].Index, nextSkipped);
      const batch::TImportOutcome outcome = ahead.Take(k);
      if (outcome.State == batch::TImportOutcome::TState::NoImage) continue;  // gone meanwhile
      if (const auto line = ImportProgressLine(i, n, ElapsedMilliseconds(start))) {
        WriteLine(StandardOutput, *line);
      }
      Report(settings, update, items[k], outcome, counts);
    }
    ReportSkipped(found.Skipped, textures.size(), nextSkipped);
  }  // the workers end before the commit rewrites the entries they read
  const cache::TCommitResult committed = update.Commit();
  WriteLine(StandardOutput,
            {"Imported: ", base::Decimal(static_cast<std::int64_t>(counts.Replaced)), " replaced, ",
             base::Decimal(static_cast<std::int64_t>(counts.Unchanged)), " unchanged, ",
             base::Decimal(static_cast<std::int64_t>(counts.Refused)), " refused"});
  if (committed.FolderSyncError != 0) {
    // Not the cache as it was: the new catalogue is live, only its rename may not be durable.
    WriteLine(StandardError, {"Error while importing: the new catalogue \"", committed.Catalogue,
                              "\" is in place but could not be synced to the device: ",
                              std::strerror(committed.FolderSyncError)});
    return ExitExportFailed;
  }
  return selectsNothing || counts.Refused > 0 ? ExitExportFailed : ExitSuccess;
}

}  // namespace cli
