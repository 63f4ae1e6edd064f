#include "cli/run.h"

#include <cxxabi.h>
#include <fcntl.h>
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
#include "cli/context.h"
#include "cli/guarded.h"
#include "cli/settings.h"
#include "image/export.h"

namespace cli {
namespace {

enum class TNamedExport { NotFound, Exported, Failed };

void LoadCatalogue(TRunContext& run) {
  cache::ReadCatalogue(run.Settings.HeaderFile, run.Textures, run.TextureNames);
}

void ListTextures(const TRunContext& run) {
  std::string line;  // one buffer for all lines: a long list is mostly this formatting
  for (const cache::TTexture& texture : run.Textures) {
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

void ExportNamed(const TSettings& settings, const cache::TTexture& texture) {
  if (texture.Fragments.empty()) throw base::Exception("Texture has no fragments");
  const cache::TFragment& first = texture.Fragments[0];
  image::TExportOptions options;
  options.DataFile = settings.DataFile;
  options.OutputFile = settings.OutputFile;
  options.NoAlpha = settings.NoAlpha;
  image::ExportTexture(texture.Format, first.Offset, first.PackedSize, first.UnpackedSize,
                       texture.Width, texture.Height, options);
}

TNamedExport ExportNamedTexture(const TRunContext& run) {
  const TSettings& settings = run.Settings;
  for (const cache::TTexture& texture : run.Textures) {
    if (texture.Name != settings.ExportName) continue;
    std::string message;
    if (TryExport([&] { ExportNamed(settings, texture); }, message)) return TNamedExport::Exported;
    WriteLine(StandardOutput, "Error while exporting: " + message);
    return TNamedExport::Failed;
  }
  WriteLine(StandardOutput, "No texture found with name: \"" + settings.ExportName + "\"");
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

// Returns false when at least one export failed.
bool ExportAllTextures(const TRunContext& run) {
  const auto start = std::chrono::system_clock::now();
  const std::vector<cache::TTexture>& textures = run.Textures;
  const auto n = static_cast<std::int64_t>(textures.size());
  TBatchExporter batch(textures,
                       PlanBatch(textures, run.Settings.DataFile, run.Settings.NoAlpha, AT_FDCWD));
  bool allExported = true;
  for (std::int64_t i = 0; i < n; ++i) {
    WriteLine(StandardOutput, ProgressLine(i, n, ElapsedMilliseconds(start)));
    const auto index = static_cast<std::size_t>(i);
    std::string message;
    if (batch.Export(index, message)) continue;
    std::string line = "Error while exporting(";
    line.append(textures[index].Name).append("): ").append(message);
    WriteLine(StandardError, line);
    allExported = false;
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

int RunSteps(TRunContext& run, int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::optional<int> exitNow =
      ParseArguments(arguments, ProgramPath(), run.Settings,
                     [](const std::string& line) { WriteLine(StandardOutput, line); });
  if (exitNow) return *exitNow;
  const TSettings& settings = run.Settings;
  LoadCatalogue(run);
  if (settings.ListNames) ListTextures(run);
  bool failed = false;
  if (!settings.ExportName.empty()) {
    const TNamedExport named = ExportNamedTexture(run);
    if (named == TNamedExport::Exported) return ExitSuccess;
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
  base::InstallInterruptCleanup();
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
    return ReportUncaughtError(
        "Exception object " + CurrentExceptionTypeName() + " is not of class Exception.", nullptr,
        0);
  }
}

}  // namespace cli
