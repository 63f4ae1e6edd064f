// Faults provoked for real around the built tool: an interrupt in the middle of a batch, a disk
// that fills, memory that runs out. Whatever happens, a user's files hold their old content or
// the complete new one, and no temporary file stays behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "output/interrupts.h"
#include "support/bytes.h"
#include "support/cache_writer.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

using testing_support::Solid;
using testing_support::TempDir;
using testing_support::TFixtureTexture;
using testing_support::ToolResult;
using testing_support::WriteCache;

constexpr int kCannotLimit = testing_support::CannotLimit;

// Every signal after which the clean-up runs, as another process sends it: the interrupts of the
// list and a real-time one, and each crash signal, which a service manager's watchdog, timeout(1)
// or a seccomp filter may send. A sanitizer keeps the faults it reports (SIGSEGV, SIGBUS and
// SIGFPE) its own, as the tool leaves a host program's handler.
std::vector<int> SignalsFromOutside() {
  std::vector<int> signals = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                              SIGALRM, SIGVTALRM, SIGXCPU, SIGPROF, SIGPWR,  SIGRTMIN + 3};
  for (const int crash : output::CrashSignals) {
#ifdef MORVEX_UNDER_SANITIZER
    if (crash == SIGSEGV || crash == SIGBUS || crash == SIGFPE) continue;
#endif
    signals.push_back(crash);
  }
  return signals;
}

// Runs the tool in `cwd` under a resource limit, or with `signalNumber` sent once standard
// output holds `signalAfter`.
ToolResult Spawn(const std::vector<std::string>& arguments, const std::string& cwd, int resource,
                 rlim_t limit, const std::string& signalAfter = "", int signalNumber = 0) {
  testing_support::RunOptions options;
  options.LimitResource = resource;
  options.Limit = limit;
  options.SignalAfter = signalAfter;
  options.Signal = signalNumber;
  return testing_support::RunTool(arguments, cwd, options);
}

std::string Names(int count) { return std::to_string(count); }

TEST(FaultTest, InterruptedBatchLeavesCompleteFilesOrOldOnesAndNoTemporary) {
  // More progress lines than the tool can write ahead of a reader through a one-page pipe, so
  // the signal always comes while the batch runs, however fast it is.
  const int count = 320;
  std::vector<TFixtureTexture> textures;
  for (int k = 0; k < count; ++k) {
    textures.push_back(Solid("t" + Names(k), static_cast<std::uint16_t>(0x8000 + k), 256, 256));
  }
  // What every file holds after a run that nobody interrupts.
  TempDir reference;
  WriteCache(reference.Path(), textures);
  ASSERT_EQ(0, testing_support::RunTool({"-a"}, reference.Path()).Status);

  for (int signalNumber : SignalsFromOutside()) {
    SCOPED_TRACE(::strsignal(signalNumber));
    TempDir dir;
    WriteCache(dir.Path(), textures);
    for (int k = 0; k < count; ++k) dir.Write("t" + Names(k) + ".tga", "old " + Names(k));
    // No core file for the signals that would dump one.
    const ToolResult r = Spawn({"-a"}, dir.Path(), RLIMIT_CORE, 0, "\n20 out of", signalNumber);

    ASSERT_EQ(signalNumber, r.Signal) << "the run ended by itself before the signal came";
    int replaced = 0;
    for (int k = 0; k < count; ++k) {
      const std::string file = "t" + Names(k) + ".tga";
      const std::string bytes = dir.Read(file);
      if (bytes == "old " + Names(k)) continue;
      ++replaced;
      EXPECT_EQ(reference.Read(file), bytes) << file << " is neither old nor complete";
    }
    EXPECT_GE(replaced, 19) << "files finished before the signal are kept";
    EXPECT_LT(replaced, count);
    EXPECT_EQ(std::string::npos, dir.Listing().find(".morvextexture-"))
        << "a temporary file stayed";
  }
}

// A signal from outside while the import appends its payloads, the catalogue not yet replaced:
// the data file is cut back to its old bytes, the catalogue is as it was, no temporary file stays,
// and the tool ends by the signal.
TEST(FaultTest, InterruptedImportCutsTheDataFileBack) {
  // The report waits for the commit, but the refusals' error lines go out as the import finds
  // them: more of them than the tool can write ahead of a reader through a one-page pipe, every
  // other texture's image of the wrong size, so the signal always comes before the last texture
  // is taken, payloads appended before it, and before the new catalogue.
  const int count = 400;
  std::vector<TFixtureTexture> exported, imported;
  for (int k = 0; k < count; ++k) {
    exported.push_back(Solid("t" + Names(k), static_cast<std::uint16_t>(0x8000 + k), 8, 8));
    imported.push_back(
        Solid("t" + Names(k), static_cast<std::uint16_t>(0x0400 + k), 8, k % 2 ? 4 : 8));
  }
  TempDir images;
  WriteCache(images.Path(), exported);
  ASSERT_EQ(0, testing_support::RunTool({"-a", "--dir=work"}, images.Path()).Status);

  for (int signalNumber : SignalsFromOutside()) {
    SCOPED_TRACE(::strsignal(signalNumber));
    TempDir dir;
    WriteCache(dir.Path(), imported);
    const std::string catalogue = dir.Read(testing_support::CatalogueName);
    const std::string data = dir.Read(testing_support::DataName);
    testing_support::RunOptions options;
    options.LimitResource = RLIMIT_CORE;
    options.Limit = 0;
    options.Err = testing_support::TSink::IntoOut;
    options.SignalAfter = "\nError while importing(t21)";
    options.Signal = signalNumber;
    const ToolResult r =
        testing_support::RunTool({"--import=" + images / "work"}, dir.Path(), options);

    ASSERT_EQ(signalNumber, r.Signal) << "the run ended by itself before the signal came";
    EXPECT_TRUE(dir.Read(testing_support::DataName) == data) << "the data file is not cut back";
    EXPECT_TRUE(dir.Read(testing_support::CatalogueName) == catalogue);
    EXPECT_EQ(std::string::npos, dir.Listing().find(".morvextexture-"))
        << "a temporary file stayed";
  }
}

TEST(FaultTest, DiskFullInTheBatchKeepsTheOldFileAndGoesOn) {
  // RLIMIT_FSIZE makes every write past the limit fail as a full disk would.
  const std::vector<TFixtureTexture> textures = {Solid("small1", 0xF800, 16, 16),
                                                 Solid("big", 0x07E0, 512, 512),
                                                 Solid("small2", 0x001F, 16, 16)};
  TempDir dir;
  WriteCache(dir.Path(), textures);
  dir.Write("big.tga", "old big");
  const ToolResult r = Spawn({"-a"}, dir.Path(), RLIMIT_FSIZE, 256 * 1024);
  if (r.Status == kCannotLimit) GTEST_SKIP() << "this machine refuses RLIMIT_FSIZE";

  EXPECT_EQ(1, r.Status);
  EXPECT_EQ("Error while exporting(big): Stream write error\r\n", r.Err);
  EXPECT_EQ("old big", dir.Read("big.tga"));
  EXPECT_EQ(18u + 16 * 16 * 4, dir.Read("small1.tga").size());
  EXPECT_EQ(18u + 16 * 16 * 4, dir.Read("small2.tga").size());
  EXPECT_EQ(std::string::npos, dir.Listing().find(".morvextexture-"));
}

TEST(FaultTest, MemoryThatRunsOutFailsTheTextureOrTheCatalogue) {
#ifdef MORVEX_UNDER_SANITIZER
  GTEST_SKIP() << "a sanitizer reserves more address space than RLIMIT_AS allows";
#else
  const rlim_t limit = rlim_t{1} << 30;
  // A payload that claims 2 GiB - 1 inflated bytes cannot be had under 1 GiB of address space.
  testing_support::TDataFileBuilder data;
  testing_support::TFragmentRecord huge = data.AddPayload(std::string(64, '\0'));
  huge.UnpackedSize = 0x7FFFFFFF;
  const testing_support::TFragmentRecord small = data.AddPayload(std::string(16 * 8, '\0'));
  const std::vector<TFixtureTexture> entries = {
      testing_support::Listed("huge", testing_support::FormatDXT1, 4096, 4096, {huge}),
      testing_support::Listed("small", testing_support::FormatDXT1, 16, 16, {small})};
  TempDir dir;
  dir.Write(testing_support::CatalogueName, testing_support::EncodeCatalogue(entries, data));
  dir.Write(testing_support::DataName, data.Bytes());

  const ToolResult batch = Spawn({"-a"}, dir.Path(), RLIMIT_AS, limit);
  if (batch.Status == kCannotLimit) GTEST_SKIP() << "this machine refuses RLIMIT_AS";
  EXPECT_EQ(1, batch.Status);
  EXPECT_EQ("Error while exporting(huge): Out of memory\r\n", batch.Err);
  EXPECT_TRUE(dir.Exists("small.tga"));
  EXPECT_FALSE(dir.Exists("huge.tga"));

  const ToolResult named = Spawn({"-e", "huge"}, dir.Path(), RLIMIT_AS, limit);
  EXPECT_EQ(1, named.Status);
  EXPECT_EQ("Error while exporting: Out of memory\r\n", named.Out);

  // 134217728 entries need gigabytes for the list alone.
  dir.Write("many.rtc", testing_support::Le32(134217728) + std::string(16, '\0'));
  const ToolResult catalogue = Spawn({"-h", "many.rtc", "-l"}, dir.Path(), RLIMIT_AS, limit);
  EXPECT_EQ(217, catalogue.Status);
  EXPECT_NE(std::string::npos, catalogue.Out.find("\r\nEOutOfMemory: Out of memory\r\n"))
      << catalogue.Out;
#endif
}

}  // namespace
