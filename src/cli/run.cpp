#include "cli/run.h"

#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "batch/export.h"
#include "batch/in_turn.h"
#include "batch/plan.h"
#include "batch/try_export.h"
#include "cli/console.h"
#include "cli/context.h"
#include "cli/import.h"
#include "cli/json_listing.h"
#include "cli/run_steps.h"
#include "cli/settings.h"
#include "output/cache_files.h"
#include "output/interrupts.h"

namespace cli {

namespace {

enum class TNamedExport { NotFound, Exported, Failed };

void LoadCatalogue(TRunContext& run) {
  cache::ReadCatalogue(run.Settings.HeaderFile, run.Textures, run.TextureNames);
  // An export over the catalogue would destroy the game's file (a terminal or a pipe it was read
  // from loses nothing, so only a regular file is kept from the outputs).
  struct stat catalogue;
  if (::stat(run.Settings.HeaderFile.c_str(), &catalogue) == 0 && S_ISREG(catalogue.st_mode)) {
    run.Catalogue.Add(catalogue);
  }
}

void ListTexturesAsJson(const TRunContext& run) {
  constexpr std::size_t KeptBuffer = 1 << 20;  // a long name's line is not held after it is out
  std::string line;
  for (const cache::TTexture& texture : run.Textures) {
    if (!Selected(run.Settings, texture.Name)) continue;
    line.clear();
    AppendJsonTexture(line, texture);
    line.append("\r\n");
    WriteTerminalSafeLine(StandardOutput, line);
    if (line.capacity() > KeptBuffer) std::string().swap(line);
  }
}

void ListTextures(const TRunContext& run) {
  if (run.Settings.ListJson) return ListTexturesAsJson(run);
  // One buffer for all lines, since a long list is mostly this formatting; a long name goes out
  // as a piece of its own instead of being copied.
  constexpr std::size_t CopiedName = 4096;
  std::string line;
  for (const cache::TTexture& texture : run.Textures) {
    if (!Selected(run.Settings, texture.Name)) continue;
    const std::uint32_t unpacked =
        texture.Fragments.empty() ? 0 : texture.Fragments[0].UnpackedSize;
    const bool copied = texture.Name.size() <= CopiedName;
    line.assign(copied ? texture.Name : std::string_view()).append(", ");
    base::AppendDecimal(line, texture.Width);
    line.append(", ");
    base::AppendDecimal(line, texture.Height);
    line.append(" - ");
    base::AppendHex(line, texture.Format, 8);
    line.append(" - ");
    base::AppendHex(line, unpacked, 8);
    if (copied) {
      line.append("\r\n");
      WriteEndedLine(StandardOutput, line);
    } else {
      WriteLine(StandardOutput, {texture.Name, line});
    }
  }
}

void ExportNamed(const TRunContext& run, const cache::TTexture& texture) {
  if (texture.Fragments.empty()) throw base::Exception("Texture has no fragments");
  const TSettings& settings = run.Settings;
  const cache::TFragment& first = texture.Fragments[0];
  batch::TExportOptions options;
  options.Inputs = run.Catalogue;
  options.DataFile = settings.DataFile;
  options.OutputFile = NamedExportPath(settings);
  options.Format = NamedExportFormat(settings);
  options.NoAlpha = settings.NoAlpha;
  batch::ExportTexture(texture.Format, first.Offset, first.PackedSize, first.UnpackedSize,
                       texture.Width, texture.Height, options);
}

TNamedExport ExportNamedTexture(const TRunContext& run) {
  const TSettings& settings = run.Settings;
  for (const cache::TTexture& texture : run.Textures) {
    if (texture.Name != settings.ExportName) continue;
    std::string message;
    if (batch::TryExport([&] { ExportNamed(run, texture); }, message))
      return TNamedExport::Exported;
    WriteLine(StandardOutput, {"Error while exporting: ", message});
    return TNamedExport::Failed;
  }
  WriteLine(StandardOutput, {"No texture found with name: \"", settings.ExportName, "\""});
  return TNamedExport::NotFound;
}

// The folder the export of all textures writes beneath: --dir, made first with its parents when
// missing (and followed if it is a symlink: the user named it), or the current directory.
base::TFile BatchFolder(const TSettings& settings) {
  if (settings.Dir.empty()) return base::TFile();
  std::error_code ignored;  // whether it worked shows when it is opened
  std::filesystem::create_directories(settings.Dir, ignored);
  base::TFile folder(::open(settings.Dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.IsOpen()) throw base::EFOpenError(settings.Dir, errno);
  return folder;
}

// Returns false when at least one export failed.
bool ExportAllTextures(const TRunContext& run) {
  const TSettings& settings = run.Settings;
  const auto start = std::chrono::system_clock::now();
  batch::TBatchList textures;
  base::SizeTo([&] { textures.reserve(run.Textures.size()); });
  for (const cache::TTexture& texture : run.Textures) {
    if (Selected(settings, texture.Name)) textures.push_back(&texture);
  }
  const base::TFile folder = BatchFolder(settings);
  batch::TBatchOptions options;
  options.DataFile = settings.DataFile;
  options.NoAlpha = settings.NoAlpha;
  options.Format = BatchFormat(settings);
  options.Folder = folder.IsOpen() ? folder.Fd() : AT_FDCWD;
  options.Inputs = run.Catalogue;
  if (settings.NoClobber) options.Existing = output::TExisting::Keep;
  const batch::TBatchPlan plan =
      batch::PlanBatch(textures, options, batch::MeasureMachine(), settings.Threads);
  batch::SetProcessForPlan(plan.Work);  // before the workers start
  batch::TBatchExporter batch(textures, std::move(options), plan);
  const auto n = static_cast<std::int64_t>(textures.size());
  bool allExported = true;
  for (std::int64_t i = 0; i < n; ++i) {
    WriteLine(StandardOutput, ProgressLine(i, n, ElapsedMilliseconds(start)));
    const auto index = static_cast<std::size_t>(i);
    std::string message;
    if (batch.Export(index, message)) continue;
    WriteLine(StandardError, {"Error while exporting(", textures[index]->Name, "): ", message});
    allExported = false;
  }
  if (settings.NoClobber) {
    WriteLine(StandardOutput, {"Not overwritten (--no-clobber): ",
                               base::Decimal(static_cast<std::int64_t>(batch.KeptCount()))});
  }
  return allExported;
}

// The second line comes in pieces: a message may hold a name of any length.
int ReportUncaughtError(std::initializer_list<std::string_view> description,
                        const void* const* frames, int count) {
  auto address = [](const void* p) {
    return base::Hex(reinterpret_cast<std::uintptr_t>(p), 2 * sizeof(void*));
  };
  const void* raisedAt = count > 0 ? frames[0] : nullptr;
  try {
    WriteLine(StandardOutput, "An unhandled exception occurred at $" + address(raisedAt) + ":");
    WriteLine(StandardOutput, description);
    WriteLine(StandardOutput, "  $" + address(raisedAt));
    for (int k = 1; k < count; ++k) WriteLine(StandardOutput, "  $" + address(frames[k]));
    WriteLine(StandardOutput, "");
  } catch (...) {
    // Standard output cannot take the report; the status still tells.
  }
  return ExitUncaughtError;
}

int ReportUncaughtError(const base::Exception& e) {
  return ReportUncaughtError({e.ClassName(), ": ", e.Message()}, e.Frames(), e.FrameCount());
}

std::string CurrentExceptionTypeName() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : type->name();
}

int RunSteps(TRunContext& run, int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::optional<int> exitNow =
      ParseArguments(arguments, ProgramPath(), run.Settings,
                     [](const std::string& line) { WriteLine(StandardOutput, line); });
  if (exitNow) return *exitNow;
  if (!ReadThreads(std::getenv(ThreadsVariable), run.Settings.Threads)) {
    WriteLine(StandardOutput, ProgramPath() + ": " + ThreadsUsageError);
    return ExitUsageError;
  }
  const TSettings& settings = run.Settings;
  if (settings.Restore) return RestoreOriginals(run);
  if (!settings.ImportDir.empty()) return ImportImages(run);  // it reads the catalogue under a lock
  // An import in place may reuse bytes the catalogue read here names: it waits for this run.
  const base::TFile readLock = output::LockToRead(settings.DataFile);
  LoadCatalogue(run);
  // The listing and the export of all textures select by --match; the export by name does not.
  const bool selectsNothing = (settings.ListNames || settings.ExportAll) && SelectsNothing(run);
  if (selectsNothing) ReportEmptySelection(settings);
  if (settings.ListNames) ListTextures(run);
  bool failed = selectsNothing;
  if (!settings.ExportName.empty()) {
    const TNamedExport named = ExportNamedTexture(run);
    if (named == TNamedExport::Exported) return failed ? ExitExportFailed : ExitSuccess;
    if (named == TNamedExport::Failed) return ExitExportFailed;
    failed = true;
  }
  if (settings.ExportAll && !ExportAllTextures(run)) failed = true;
  return failed ? ExitExportFailed : ExitSuccess;
}

}  // namespace

int Run(int argc, char** argv) {
  GuardStandardStreams();
  // A closed pipe or an oversized file must come back as a failed write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  output::InstallInterruptCleanup();
  base::PrepareBacktrace();
  // Pictures and payloads of up to this size come from the heap and stay there once freed, so
  // the next export reuses pages that are already mapped instead of faulting in and clearing new
  // ones; the peak stays that of the largest export.
  ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
  try {
    TRunContext run;  // lives for the whole run, released on every way out
    return RunSteps(run, argc, argv);
  } catch (const base::Exception& e) {
    return ReportUncaughtError(e);
  } catch (const std::bad_alloc&) {
    return ReportUncaughtError(base::EOutOfMemory());
  } catch (...) {
    const std::string type = CurrentExceptionTypeName();
    return ReportUncaughtError({"Exception object ", type, " is not of class Exception."}, nullptr,
                               0);
  }
}

}  // namespace cli
