#include "cli/import.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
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
#include "output/original_record.h"

namespace cli {
namespace {

constexpr std::int64_t QuietMilliseconds = 1000;
constexpr std::int64_t MinuteMilliseconds = 60000;

// One texture's line of the report, written once the cache holds what it says.
struct TVerdict {
  enum class TKind { Replaced, Unchanged, Refused, Skipped };
  TKind Kind = TKind::Unchanged;
  std::string_view Name;  // held by the update's name store, which outlives the report
  std::string Text;       // after "NAME): "; empty for Unchanged
};

// What the import did, for the report after the commit.
struct TImportReport {
  std::vector<TVerdict> Verdicts;  // in catalogue order
  std::size_t Replaced = 0;
  std::size_t Unchanged = 0;
  std::size_t Refused = 0;
  bool SelectsNothing = false;
  bool WroteToOutput = false;  // a progress line went out
  std::string NewOriginal;     // the line of the first change that took a new original, if any
  batch::TFolderAccount Account;
};

void AddVerdict(TImportReport& report, TVerdict::TKind kind, std::string_view name,
                std::string text) {
  base::SizeTo([&] { report.Verdicts.push_back({kind, name, std::move(text)}); });
}

void Refuse(TImportReport& report, std::string_view name, const std::string& message) {
  // The refusal is true whatever becomes of the update: said at once, on standard error.
  WriteLine(StandardError, {"Error while importing(", name, "): ", message});
  AddVerdict(report, TVerdict::TKind::Refused, name, message);
  ++report.Refused;
}

// ", 8 mip levels made", ", 1 mip level made"
std::string LevelsText(std::size_t count, const char* how) {
  if (count == 0) return "";
  return ", " + base::Decimal(static_cast<std::int64_t>(count)) +
         (count == 1 ? " mip level " : " mip levels ") + how;
}

std::string ReplacedText(const batch::TImportOutcome& outcome) {
  std::string text =
      std::isinf(outcome.Psnr) ? std::string("lossless") : "PSNR " + PsnrText(outcome.Psnr) + " dB";
  if (outcome.DecodedFrom != nullptr)
    text += std::string(", re-encoded from ") + outcome.DecodedFrom;
  if (outcome.Payload.NewWidth != 0) {
    text += ", now " + base::Decimal(outcome.Payload.NewWidth) + "x" +
            base::Decimal(outcome.Payload.NewHeight);
  }
  text += LevelsText(outcome.LevelsMade, "made");
  text += LevelsText(outcome.LevelsTaken, "taken as they are");
  if (outcome.Payload.KeptBytes > 0) {
    text += ", kept " + base::Decimal(static_cast<std::int64_t>(outcome.Payload.KeptBytes)) +
            " bytes past the top level";
  }
  if (outcome.HalfTransparent > 0) {
    // Last, as it explains the PSNR: the edit's soft alpha is gone, not merely approximated.
    text +=
        ", " + base::Decimal(static_cast<std::int64_t>(outcome.HalfTransparent)) +
        (outcome.HalfTransparent == 1 ? " half-transparent pixel" : " half-transparent pixels") +
        " made transparent or opaque: DXT1 holds one bit of alpha";
  }
  return text;
}

// The lines once the cache holds what they say: a stream that cannot take one (its reader gone,
// a full disk) takes no more of them, and the status stays that of the import.
class TLateConsole {
 public:
  void Line(int stream, std::initializer_list<std::string_view> pieces) {
    Try(stream, [&] { WriteLine(stream, pieces); });
  }
  void Line(int stream, const std::vector<std::string_view>& pieces) {
    Try(stream, [&] { WriteLine(stream, pieces); });
  }

 private:
  template <typename Write>
  void Try(int stream, Write&& write) {
    bool& gone = stream == StandardError ? errorGone_ : outputGone_;
    if (gone) return;
    try {
      write();
    } catch (const base::Exception&) {
      gone = true;
    } catch (const std::bad_alloc&) {
      gone = true;
    }
  }
  bool outputGone_ = false;
  bool errorGone_ = false;
};

}  // namespace

std::optional<std::string> ImportProgressLine(std::int64_t i, std::int64_t n,
                                              std::int64_t elapsed) {
  if (elapsed <= QuietMilliseconds) return std::nullopt;
  std::string line = ProgressLine(i, n, elapsed);
  // The same estimate as the line's minutes, in seconds while it is below a minute.
  __extension__ using TWide = __int128;
  const TWide left = static_cast<TWide>(n) * elapsed / (i + 1) - elapsed;
  constexpr std::string_view NoMinutes = " 0 minutes";
  if (left >= MinuteMilliseconds || line.size() < NoMinutes.size() ||
      line.compare(line.size() - NoMinutes.size(), NoMinutes.size(), NoMinutes) != 0) {
    return line;
  }
  line.replace(line.size() - NoMinutes.size(), NoMinutes.size(),
               " " + base::Decimal(static_cast<std::int64_t>(left / 1000)) + " seconds");
  return line;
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

// The cache's own files and the output folder, which the walk of the import folder leaves out
// where they lie beneath it.
std::vector<base::TFileId> OwnFiles(const TSettings& settings) {
  std::vector<base::TFileId> own;
  const std::string backup = output::BackupPathOf(settings.HeaderFile);
  const std::string paths[] = {
      settings.HeaderFile, settings.DataFile, backup, output::RecordPathOf(settings.HeaderFile),
      backup + ".earlier", settings.CacheOut};
  for (const std::string& path : paths) {
    struct stat st;
    if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
      base::SizeTo([&] { own.push_back(base::IdOf(st)); });
    }
  }
  return own;
}

// The verdicts of the skipped textures before catalogue index `before`, from `next` on.
void SkipBefore(const std::vector<batch::TSkippedImage>& skipped, std::size_t before,
                std::size_t& next, TImportReport& report) {
  for (; next < skipped.size() && skipped[next].Index < before; ++next) {
    const batch::TSkippedImage& s = skipped[next];
    std::string text;
    base::SizeTo([&] {
      if (s.Owner->Name == s.Texture->Name) {
        text =
            "another texture of this name comes later in the catalogue; its export wrote " + s.Path;
      } else {
        text = "the texture " + std::string(s.Owner->Name) +
               ", later in the catalogue, reads the same file; its export wrote " + s.Path;
      }
    });
    AddVerdict(report, TVerdict::TKind::Skipped, s.Texture->Name, std::move(text));
  }
}

// The line of the first change that took the cache as it stood as the new original.
std::string NewOriginalLine(const TSettings& settings, const cache::TCacheUpdate& update) {
  const std::string files = settings.HeaderFile + " and " + settings.DataFile;
  if (update.NewOriginal() == cache::TNewOriginal::Replaced) {
    return "Taken as the original: " + files + ", replaced since the last import (a game update?)";
  }
  if (update.NewOriginal() == cache::TNewOriginal::LostBackup) {
    return "Taken as the original: " + files + " as they are; " + update.BackupPath() +
           " was missing, its record is kept as " + update.KeptAsidePath();
  }
  return "Taken as the original: " + files + " as they are; " + update.BackupPath() +
         ", which had no record, is kept as " + update.KeptAsidePath();
}

// Takes one item's outcome into the update and its verdict into the report.
void Take(const TSettings& settings, cache::TCacheUpdate& update, const batch::TImportItem& item,
          const batch::TImportOutcome& outcome, TImportReport& report) {
  const std::string_view name = item.Texture->Name;
  switch (outcome.State) {
    case batch::TImportOutcome::TState::Unchanged:
      AddVerdict(report, TVerdict::TKind::Unchanged, name, "");
      ++report.Unchanged;
      return;
    case batch::TImportOutcome::TState::Refused:
      Refuse(report, name, outcome.Message);
      return;
    default:
      break;
  }
  // A payload the data file has no room for is refused and the update goes on; every other
  // failure raises, the update ended and the appended payloads cut back.
  const cache::TReplaceResult replaced = update.Replace(item.Index, outcome.Payload);
  if (replaced.TookOriginal) report.NewOriginal = NewOriginalLine(settings, update);
  if (replaced.Refused()) {
    Refuse(report, name, replaced.Refusal);
    return;
  }
  AddVerdict(report, TVerdict::TKind::Replaced, name, ReplacedText(outcome));
  ++report.Replaced;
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

// The import up to its commit: the update begun into `update`, the verdicts and the account of
// the folder into `report`, `stage` kept up to date for an error's line. Progress lines and
// refusals' error lines are written as the work goes; every error raises.
cache::TCommitResult ImportAndCommit(const TSettings& settings,
                                     std::optional<cache::TCacheUpdate>& update,
                                     TImportReport& report, TImportStage& stage) {
  const auto start = std::chrono::system_clock::now();
  cache::TCacheUpdateOptions updateOptions;
  updateOptions.OutDir = settings.CacheOut;
  updateOptions.Dry = settings.DryRun;
  update.emplace(cache::TCacheUpdate::Begin(settings.HeaderFile, settings.DataFile, updateOptions));
  const std::vector<cache::TTexture>& textures = update->Textures();
  stage = TImportStage::Folder;
  const base::TFile folder = OpenImportFolder(settings.ImportDir);
  stage = TImportStage::Work;

  const std::vector<std::size_t> selected = SelectedTextures(settings, textures);
  report.SelectsNothing = !settings.Match.empty() && selected.empty();
  if (report.SelectsNothing) ReportEmptySelection(settings);

  batch::TImportOptions options;
  options.DataFile = settings.DataFile;
  options.Folder = folder.Fd();
  options.Format = settings.Format;
  options.Quality = settings.Quality.value_or(image::TQuality::Normal);
  options.Mips = settings.Mips.value_or(batch::TMipLevels::Rebuild);
  options.AllowResize = settings.AllowResize;
  options.HiddenColours = settings.HiddenColours.value_or(batch::THiddenColours::Texture);
  const batch::TFoundImages found =
      batch::FindImages(textures, selected, options.Folder, options.Format);
  report.Account = batch::AccountForFolder(textures, selected, options.Folder, options.Format,
                                           found, OwnFiles(settings));
  const std::vector<batch::TImportItem>& items = found.Items;
  const batch::TPlan plan = batch::PlanImport(items, batch::MeasureMachine(), settings.Threads);
  batch::SetProcessForPlan(plan);  // before the workers start
  {
    batch::TImportAhead ahead(items, options, plan);
    const auto n = static_cast<std::int64_t>(items.size());
    std::size_t nextSkipped = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      SkipBefore(found.Skipped, items[k].Index, nextSkipped, report);
      const batch::TImportOutcome outcome = ahead.Take(k);
      if (outcome.State == batch::TImportOutcome::TState::NoImage) continue;  // gone meanwhile
      if (const auto line = ImportProgressLine(i, n, ElapsedMilliseconds(start))) {
        WriteLine(StandardOutput, *line);
        report.WroteToOutput = true;
      }
      Take(settings, *update, items[k], outcome, report);
    }
    SkipBefore(found.Skipped, textures.size(), nextSkipped, report);
  }  // the workers end before the commit rewrites the entries they read
  stage = TImportStage::Commit;
  return update->Commit();
}

// ", 3 not imported": a count of the summary, where it is not 0.
void AppendCount(std::string& summary, std::size_t count, std::string_view what) {
  if (count == 0) return;
  summary.append(", ").append(base::Decimal(static_cast<std::int64_t>(count))).append(" ");
  summary.append(what);
}

void WriteUnused(TLateConsole& console, const batch::TUnusedEntry& unused) {
  const bool folder = unused.Kind == batch::TUnusedEntry::TKind::Folder;
  std::vector<std::string_view> pieces = {folder ? "Not looked into(" : "Not imported(",
                                          unused.Path, "): ", unused.Reason};
  if (!unused.Hint.empty()) pieces.insert(pieces.end(), {"; ", unused.Hint});
  console.Line(StandardError, pieces);
}

// "NAME.tga, NAME.png or NAME.dds".
std::string ImageNames() {
  std::string names;
  for (std::size_t k = 0; k < std::size(image::ImageFormats); ++k) {
    if (k > 0) names += k + 1 == std::size(image::ImageFormats) ? " or " : ", ";
    names.append("NAME").append(image::ImageFormats[k].Extension);
  }
  return names;
}

// The report of an import whose update is committed: the lines, in catalogue order, then the
// files not taken, then the counts. Returns the status; raises nothing.
int WriteReport(const TSettings& settings, const TImportReport& report,
                const cache::TCommitResult& committed) noexcept {
  TLateConsole console;
  const batch::TFolderAccount& account = report.Account;
  std::size_t unusedFiles = 0;
  try {
    if (!report.NewOriginal.empty()) console.Line(StandardOutput, {report.NewOriginal});
    for (const TVerdict& verdict : report.Verdicts) {
      switch (verdict.Kind) {
        case TVerdict::TKind::Replaced:
          console.Line(StandardOutput, {"Replaced(", verdict.Name, "): ", verdict.Text});
          break;
        case TVerdict::TKind::Refused:
          console.Line(StandardOutput, {"Refused(", verdict.Name, "): ", verdict.Text});
          break;
        case TVerdict::TKind::Skipped:
          console.Line(StandardOutput, {"Skipped(", verdict.Name, "): ", verdict.Text});
          break;
        case TVerdict::TKind::Unchanged:
          if (settings.Verbose) console.Line(StandardOutput, {"Unchanged(", verdict.Name, ")"});
          break;
      }
    }
    for (const batch::TUnusedEntry& unused : account.Unused) {
      WriteUnused(console, unused);
      unusedFiles += unused.Kind == batch::TUnusedEntry::TKind::File;
    }
    if (settings.Verbose) {
      for (const batch::TUnusedEntry& other : account.Others) WriteUnused(console, other);
    }
  } catch (...) {
    // Memory for a line ran out: the report is short, the status still tells.
  }
  const bool usedNone = report.Replaced + report.Unchanged + report.Refused == 0;
  try {
    if (usedNone && !report.SelectsNothing) {
      const std::string names =
          settings.Format ? "NAME" + std::string(image::InfoOf(*settings.Format).Extension) +
                                ", the format --format names"
                          : ImageNames();
      console.Line(StandardError, {"Nothing to import: no file beneath \"", settings.ImportDir,
                                   "\" is the image of a texture (", names, ")"});
    }
    std::string summary =
        "Imported: " + base::Decimal(static_cast<std::int64_t>(report.Replaced)) + " replaced, " +
        base::Decimal(static_cast<std::int64_t>(report.Unchanged)) + " unchanged, " +
        base::Decimal(static_cast<std::int64_t>(report.Refused)) + " refused";
    AppendCount(summary, unusedFiles, "not imported");
    AppendCount(summary, account.Others.size(),
                account.Others.size() == 1 ? "other file" : "other files");
    AppendCount(summary, account.SetAside, "set aside by --format");
    AppendCount(summary, account.Unselected, "outside --match");
    console.Line(StandardOutput, {summary});
  } catch (...) {
  }
  if (committed.FolderSyncError != 0) {
    // Not the cache as it was: the new catalogue is live, only its rename may not be durable.
    console.Line(StandardError, {"Error while importing: the new catalogue \"", committed.Catalogue,
                                 "\" is in place but could not be synced to the device: ",
                                 std::strerror(committed.FolderSyncError)});
    return ExitExportFailed;
  }
  const bool failed = report.SelectsNothing || report.Refused > 0 || usedNone;
  return failed ? ExitExportFailed : ExitSuccess;
}

// The lines of an import that an error ended before its commit took effect, the update ended
// (what was appended cut back): the cache is as it was.
int ReportImportFailure(const TSettings& settings, const TImportReport& report,
                        const base::Exception& e, TImportStage stage) {
  TLateConsole console;
  try {
    // True all the same: the backup and the record hold the new original from that change on.
    if (!report.NewOriginal.empty()) console.Line(StandardOutput, {report.NewOriginal});
    const std::string text = ImportErrorText(settings, e, stage);
    console.Line(StandardError,
                 {"Error: ", text, "; nothing was imported, the cache is unchanged"});
    if (report.WroteToOutput || !report.NewOriginal.empty()) {
      console.Line(StandardOutput, {"Nothing imported: the cache is unchanged"});
    }
  } catch (...) {
    // Memory for the line ran out: the status still tells.
  }
  return ExitImportFailed;
}

// The path an EFOpenError quotes, or nothing for another error.
std::optional<std::string> OpenErrorPath(const base::Exception& e) {
  if (dynamic_cast<const base::EFOpenError*>(&e) == nullptr) return std::nullopt;
  const std::string& message = e.Message();
  const std::size_t first = message.find('"');
  const std::size_t last = message.rfind('"');
  if (first == std::string::npos || last <= first) return std::nullopt;
  return message.substr(first + 1, last - first - 1);
}

bool CannotWriteThere(int error) { return error == EROFS || error == EACCES || error == EPERM; }

constexpr const char* GameFolderHint = "run it in the game's folder, or give -h and -d";
// An open refused without a system call's errno: what stands at the path is no file to replace.
constexpr const char* NotReplaceable =
    "it cannot be replaced (a folder or a device stands there, or its folder takes no new file)";

}  // namespace

std::string ImportErrorText(const TSettings& settings, const base::Exception& e,
                            TImportStage stage) {
  const int error = e.SystemError();
  const std::string reason = error != 0 ? std::strerror(error) : "";
  const bool inPlace = settings.CacheOut.empty();
  const std::string elsewhere = "--cache-out=DIR writes the new cache elsewhere";
  auto join = [](std::string subject, const std::string& why, const std::string& hint) {
    if (!why.empty()) subject += ": " + why;
    if (!hint.empty()) subject += "; " + hint;
    return subject;
  };
  if (dynamic_cast<const base::EInOutError*>(&e) != nullptr) {
    return join("cannot write to the console", e.Message(), "");
  }
  if (dynamic_cast<const base::EOutOfMemory*>(&e) != nullptr) return "out of memory";
  const std::optional<std::string> path = OpenErrorPath(e);
  const bool begin = stage == TImportStage::Begin;
  if (path && *path == settings.ImportDir && stage == TImportStage::Folder) {
    return join(
        "cannot open the folder \"" + *path + "\" to import from", reason,
        error == ENOENT ? "-a --format=png --dir=" + *path + " exports the textures there" : "");
  }
  if (path && (*path == settings.HeaderFile || *path == settings.DataFile)) {
    const std::string which = *path == settings.HeaderFile ? "the catalogue" : "the data file";
    if (begin) {
      return join("cannot read " + which + " \"" + *path + "\"",
                  error != 0 ? reason
                             : "not a regular file, or the catalogue and the data file "
                               "are one file",
                  error == ENOENT || error == ENOTDIR ? GameFolderHint : "");
    }
    return join(
        "cannot write " + which + " \"" + *path + "\"",
        error != 0 ? reason : "another program replaced it or wrote into it during the import",
        CannotWriteThere(error) && inPlace ? elsewhere : "");
  }
  if (path) {
    return join("cannot open \"" + *path + "\"", error != 0 ? reason : NotReplaceable,
                CannotWriteThere(error) && inPlace ? elsewhere : "");
  }
  if (begin) {
    // What ReadCatalogue raises, or a lock refused.
    if (error != 0) return join("cannot read \"" + settings.HeaderFile + "\"", reason, "");
    return join("cannot read the catalogue \"" + settings.HeaderFile + "\"", e.Message(),
                "it is no texture catalogue, or a damaged one");
  }
  const std::string subject =
      inPlace ? "cannot update the cache \"" + settings.HeaderFile + "\" and \"" +
                    settings.DataFile + "\""
              : "cannot write the new cache beneath \"" + settings.CacheOut + "\"";
  std::string hint;
  if (error == ENOSPC || error == EDQUOT) {
    hint = inPlace ? "free some space on its disk, or " + elsewhere : "free some space on its disk";
  } else if (CannotWriteThere(error) && inPlace) {
    hint = elsewhere;
  }
  return join(subject, error != 0 ? reason : e.Message(), hint);
}

namespace {

// The line of an error that ended the restore. Before the catalogue and the data file are open
// nothing is touched; after, the restore stopped between its steps, each of which leaves a cache
// that reads.
int ReportRestoreFailure(const TSettings& settings, const base::Exception& e) {
  const int error = e.SystemError();
  const std::optional<std::string> path = OpenErrorPath(e);
  TLateConsole console;
  if (path && (*path == settings.HeaderFile || *path == settings.DataFile) &&
      (error == ENOENT || error == ENOTDIR)) {
    const char* which = *path == settings.HeaderFile ? "the catalogue" : "the data file";
    console.Line(StandardError,
                 {"Error: cannot read ", which, " \"", *path, "\": ", std::strerror(error), "; ",
                  GameFolderHint, "; nothing was restored, the cache is unchanged"});
    return ExitImportFailed;
  }
  std::string why;
  try {
    if (path) why = "cannot open \"" + *path + "\": ";
    why += error != 0 ? std::strerror(error) : path ? NotReplaceable : e.Message();
  } catch (...) {
    why = e.Message();
  }
  console.Line(StandardError, {"Error: cannot restore \"", settings.HeaderFile, "\" and \"",
                               settings.DataFile, "\": ", why,
                               "; each texture still exports its modded or its original image, "
                               "and --restore again finishes the job"});
  return ExitImportFailed;
}

}  // namespace

int RestoreOriginals(TRunContext& run) {
  const TSettings& settings = run.Settings;
  cache::TRestoreResult restored;
  try {
    restored = cache::RestoreOriginals(settings.HeaderFile, settings.DataFile);
  } catch (const base::Exception& e) {
    return ReportRestoreFailure(settings, e);
  } catch (const std::bad_alloc&) {
    return ReportRestoreFailure(settings, base::EOutOfMemory());
  }
  // The line tells what was done: one that cannot be written changes nothing of the status.
  TLateConsole console;
  const std::string_view files[] = {settings.HeaderFile, " and ", settings.DataFile};
  switch (restored.Outcome) {
    case cache::TRestoreOutcome::Restored:
      console.Line(StandardOutput,
                   {"Restored: ", files[0], files[1], files[2], " are the originals again"});
      return ExitSuccess;
    case cache::TRestoreOutcome::Untouched:
      console.Line(StandardOutput, {"Nothing to restore: ", files[0], files[1], files[2],
                                    " are the originals (no import changed them)"});
      return ExitSuccess;
    case cache::TRestoreOutcome::Replaced:
      console.Line(StandardOutput, {"Nothing to restore: ", files[0], files[1], files[2],
                                    " were replaced since the last import (a game update?) and "
                                    "are the originals"});
      return ExitSuccess;
    case cache::TRestoreOutcome::LostBackup:
      console.Line(StandardError, {"Cannot restore: the backup of the original catalogue ",
                                   restored.Backup, " is missing; the cache cannot be put back"});
      return ExitExportFailed;
    case cache::TRestoreOutcome::EarlierBackup:
      break;
  }
  console.Line(StandardError,
               {"Cannot restore: ", restored.Backup,
                " has no record of the data file it belongs to (an earlier version made "
                "it); copy it back by hand only if the game was not updated since"});
  return ExitExportFailed;
}

int ImportImages(TRunContext& run) {
  const TSettings& settings = run.Settings;
  if (const std::optional<int> usage = RefuseCacheOutOverTheCache(settings)) return *usage;
  std::optional<cache::TCacheUpdate> update;  // the report's names live in its name store
  TImportReport report;
  TImportStage stage = TImportStage::Begin;
  cache::TCommitResult committed;
  try {
    committed = ImportAndCommit(settings, update, report, stage);
  } catch (const base::Exception& e) {
    update.reset();  // appended payloads cut back before a line says the cache is as it was
    return ReportImportFailure(settings, report, e, stage);
  } catch (const std::bad_alloc&) {
    update.reset();
    return ReportImportFailure(settings, report, base::EOutOfMemory(), stage);
  }
  return WriteReport(settings, report, committed);
}

}  // namespace cli
