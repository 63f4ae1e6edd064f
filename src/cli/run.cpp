#include "cli/run.h"

#include <cxxabi.h>
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/replacement.h"
#include "base/text.h"
#include "cli/batch.h"
#include "cli/console.h"
#include "cli/settings.h"
#include "image/export.h"

namespace cli {

std::vector<cache::TTexture> Textures;
cache::TNameStore TextureNames;

namespace {

enum class TNamedExport { NotFound, Exported, Failed };

void LoadCatalogue() { cache::ReadCatalogue(Settings.HeaderFile, Textures, TextureNames); }

void ListTextures() {
  std::string line;  // one buffer for all lines: a long list is mostly this formatting
  for (const cache::TTexture& texture : Textures) {
    const std::uint32_t unpacked =
        texture.Fragments.empty() ? 0 : texture.Fragments[0].UnpackedSize;
    line.assign(texture.Name).append(", ");
    base::AppendDecimal(line, texture.Width);
    line.append(", ");
    base::AppendDecimal(line, texture.Height);
    line.append(" - ");
    base::AppendHex(line, texture.Format, 8);
    line.append(" - ");
    base::AppendHex(line, unpacked, 8);
    line.append("\r\n");
    WriteEndedLine(StandardOutput, line);
  }
}

image::TExportOptions ExportOptions(base::TPathPolicy policy) {
  image::TExportOptions options;
  options.DataFile = Settings.DataFile;
  options.OutputFile = Settings.OutputFile;
  options.NoAlpha = Settings.NoAlpha;
  options.OutputPolicy = policy;
  return options;
}

void ExportCatalogueTexture(const cache::TTexture& texture, base::TPathPolicy policy) {
  if (texture.Fragments.empty()) throw base::Exception("Texture has no fragments");
  const cache::TFragment& first = texture.Fragments[0];
  const image::TExportOptions options = ExportOptions(policy);
  image::ExportTexture(texture.Format, first.Offset, first.PackedSize, first.UnpackedSize,
                       texture.Width, texture.Height, options);
}

// Runs one export and returns the message of an error of the family, or nothing. Errors of other
// classes pass on to the uncaught-error report.
template <typename Export>
bool TryExport(Export&& run, std::string& message) {
  try {
    run();
    return true;
  } catch (const base::Exception& e) {
    message = e.Message();
  } catch (const std::bad_alloc&) {
    message = base::EOutOfMemory().Message();
  }
  return false;
}

TNamedExport ExportNamedTexture() {
  for (const cache::TTexture& texture : Textures) {
    if (texture.Name != Settings.ExportName) continue;
    std::string message;
    if (TryExport([&] { ExportCatalogueTexture(texture, base::TPathPolicy::AsGiven); }, message)) {
      return TNamedExport::Exported;
    }
    WriteLine(StandardOutput, "Error while exporting: " + message);
    return TNamedExport::Failed;
  }
  WriteLine(StandardOutput, "No texture found with name: \"" + Settings.ExportName + "\"");
  return TNamedExport::NotFound;
}

// Whole milliseconds between two readings of the wall clock, the fraction discarded.
std::int64_t ElapsedMilliseconds(std::chrono::system_clock::time_point start) {
  using namespace std::chrono;
  return std::llabs(duration_cast<milliseconds>(system_clock::now() - start).count());
}

std::string ProgressLine(std::int64_t i, std::int64_t n, std::int64_t elapsed) {
  const std::int64_t percent = n >= 2 ? i * 100 / (n - 1) : 100;
  // N x e overflows 64 bits only after a clock jump of centuries; 128 bits keep it defined.
  __extension__ using TWide = __int128;
  const TWide total = static_cast<TWide>(n) * elapsed / (i + 1);
  const auto minutes = static_cast<std::int64_t>((total - elapsed) / 60000);
  return base::Decimal(i + 1) + " out of " + base::Decimal(n) + "(" + base::Decimal(percent) +
         " %) Approx time left: " + base::Decimal(minutes) + " minutes";
}

// Writes the error line of a batch export; returns false.
bool ReportBatchError(const cache::TTexture& texture, const std::string& message) {
  std::string line = "Error while exporting(";
  line.append(texture.Name).append("): ").append(message);
  WriteLine(StandardError, line);
  return false;
}

// One texture of the batch, exported in turn. The names come from the catalogue: their files
// must stay below the current directory.
bool ExportInTurn(const cache::TTexture& texture) {
  std::string message;
  if (TryExport(
          [&] { ExportCatalogueTexture(texture, base::TPathPolicy::BeneathCurrentDirectory); },
          message)) {
    return true;
  }
  return ReportBatchError(texture, message);
}

// One texture of the batch whose export ran ahead: commit it, or do it again in turn when its
// outcome could have changed since.
bool FinishAhead(const cache::TTexture& texture, TAhead ahead, TExportAhead& runner) {
  if (ahead.State == TAhead::TState::Failed) return ReportBatchError(texture, ahead.Message);
  if (ahead.State == TAhead::TState::Prepared && ahead.Output->StillValid()) {
    std::string message;
    if (TryExport([&] { ahead.Output->Commit(); }, message)) {
      runner.Release(ahead.Output->TakeReplaced());
      return true;
    }
    return ReportBatchError(texture, message);
  }
  ahead.Output.reset();  // its temporary file goes before the export is done again
  return ExportInTurn(texture);
}

// Returns false when at least one export failed.
bool ExportAllTextures() {
  const auto start = std::chrono::system_clock::now();
  const auto n = static_cast<std::int64_t>(Textures.size());
  const unsigned workers = n > 1 && WorthRunningAhead(Textures) ? WorkerCount() : 0;
  std::optional<TExportAhead> ahead;
  if (workers > 1)
    ahead.emplace(Textures, Settings.DataFile, Settings.NoAlpha, workers, MemoryBudget());
  if (ahead && !ahead->Running()) ahead.reset();
  bool allExported = true;
  for (std::int64_t i = 0; i < n; ++i) {
    WriteLine(StandardOutput, ProgressLine(i, n, ElapsedMilliseconds(start)));
    const auto index = static_cast<std::size_t>(i);
    const cache::TTexture& texture = Textures[index];
    TAhead outcome;
    if (ahead) outcome = ahead->Take(index);
    if (texture.Fragments.empty()) continue;
    Settings.OutputFile.assign(texture.Name).append(".tga");
    const bool exported =
        ahead ? FinishAhead(texture, std::move(outcome), *ahead) : ExportInTurn(texture);
    allExported = exported && allExported;
  }
  return allExported;
}

int ReportUncaughtError(const std::string& description, const void* const* frames, int count) {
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
  return ReportUncaughtError(std::string(e.ClassName()) + ": " + e.Message(), e.Frames(),
                             e.FrameCount());
}

std::string CurrentExceptionTypeName() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : type->name();
}

int RunSteps(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::optional<int> exitNow =
      ParseArguments(arguments, ProgramPath(), Settings,
                     [](const std::string& line) { WriteLine(StandardOutput, line); });
  if (exitNow) return *exitNow;
  LoadCatalogue();
  if (Settings.ListNames) ListTextures();
  bool failed = false;
  if (!Settings.ExportName.empty()) {
    const TNamedExport named = ExportNamedTexture();
    if (named == TNamedExport::Exported) return ExitSuccess;
    if (named == TNamedExport::Failed) return ExitExportFailed;
    failed = true;
  }
  if (Settings.ExportAll && !ExportAllTextures()) failed = true;
  return failed ? ExitExportFailed : ExitSuccess;
}

}  // namespace

int Run(int argc, char** argv) {
  GuardStandardStreams();
  // A closed pipe or an oversized file must come back as a failed write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  base::InstallInterruptCleanup();
  base::PrepareBacktrace();
  // Pictures and payloads of up to this size come from the heap and stay there once freed, so
  // the next export reuses pages that are already mapped instead of faulting in and clearing new
  // ones; the peak stays that of the largest export.
  ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
  try {
    return RunSteps(argc, argv);
  } catch (const base::Exception& e) {
    return ReportUncaughtError(e);
  } catch (const std::bad_alloc&) {
    return ReportUncaughtError(base::EOutOfMemory());
  } catch (...) {
    return ReportUncaughtError(
        "Exception object " + CurrentExceptionTypeName() + " is not of class Exception.", nullptr,
        0);
  }
}

}  // namespace cli
