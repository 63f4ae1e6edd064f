#include "cli/import.h"

#include <errno.h>
#include <fcntl.h>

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
#include "cli/console.h"
#include "cli/run.h"
#include "cli/run_steps.h"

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

// ", 8 mip levels made", ", 1 mip level made"
std::string LevelsText(std::size_t count, const char* how) {
  if (count == 0) return "";
  return ", " + base::Decimal(static_cast<std::int64_t>(count)) +
         (count == 1 ? " mip level " : " mip levels ") + how;
}

void ReportReplaced(std::string_view name, const batch::TImportOutcome& outcome) {
  std::string line =
      std::isinf(outcome.Psnr) ? std::string("lossless") : "PSNR " + PsnrText(outcome.Psnr) + " dB";
  if (outcome.DecodedFrom != nullptr)
    line += std::string(", re-encoded from ") + outcome.DecodedFrom;
  if (outcome.Payload.NewWidth != 0) {
    line += ", now " + base::Decimal(outcome.Payload.NewWidth) + "x" +
            base::Decimal(outcome.Payload.NewHeight);
  }
  line += LevelsText(outcome.LevelsMade, "made");
  line += LevelsText(outcome.LevelsTaken, "taken as they are");
  if (outcome.Payload.KeptBytes > 0) {
    line += ", kept " + base::Decimal(static_cast<std::int64_t>(outcome.Payload.KeptBytes)) +
            " bytes past the top level";
  }
  WriteLine(StandardOutput, {"Replaced(", name, "): ", line});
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

// Takes one item's outcome into the update and writes its line.
void Report(cache::TCacheUpdate& update, const batch::TImportItem& item,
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
  if (replaced.Refused()) {
    ReportRefused(name, replaced.Refusal, counts);
    return;
  }
  ReportReplaced(name, outcome);
  ++counts.Replaced;
}

}  // namespace

int ImportImages(TRunContext& run) {
  const TSettings& settings = run.Settings;
  const auto start = std::chrono::system_clock::now();
  cache::TCacheUpdateOptions updateOptions;
  updateOptions.OutDir = settings.CacheOut;
  cache::TCacheUpdate update =
      cache::TCacheUpdate::Begin(settings.HeaderFile, settings.DataFile, updateOptions);
  const std::vector<cache::TTexture>& textures = update.Textures();
  const base::TFile folder(::open(settings.ImportDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.IsOpen()) throw base::EFOpenError(settings.ImportDir, errno);

  const std::vector<std::size_t> selected = SelectedTextures(settings, textures);
  const bool selectsNothing = !settings.Match.empty() && selected.empty();
  if (selectsNothing) ReportEmptySelection(settings);

  batch::TImportOptions options;
  options.DataFile = settings.DataFile;
  options.Folder = folder.Fd();
  options.Format = settings.Format;
  options.Quality = settings.Quality.value_or(image::TQuality::Normal);
  options.Mips = settings.Mips.value_or(batch::TMipLevels::Rebuild);
  options.AllowResize = settings.AllowResize;
  const std::vector<batch::TImportItem> items =
      batch::FindImages(textures, selected, options.Folder, options.Format);
  const batch::TPlan plan = batch::PlanImport(items, batch::MeasureMachine(), settings.Threads);
  batch::SetProcessForPlan(plan);  // before the workers start

  TCounts counts;
  {
    batch::TImportAhead ahead(items, options, plan);
    const auto n = static_cast<std::int64_t>(items.size());
    for (std::int64_t i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      const batch::TImportOutcome outcome = ahead.Take(k);
      if (outcome.State == batch::TImportOutcome::TState::NoImage) continue;  // gone meanwhile
      if (const auto line = ImportProgressLine(i, n, ElapsedMilliseconds(start))) {
        WriteLine(StandardOutput, *line);
      }
      Report(update, items[k], outcome, counts);
    }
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
