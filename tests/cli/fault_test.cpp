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

#include "cache_writer.h"
#include "support/bytes.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

using testing_support::Le16;
using testing_support::TempDir;
using testing_support::ToolResult;

constexpr int kCannotLimit = testing_support::CannotLimit;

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

// A DXT1 texture of `size` x `size` pixels in one colour.
cachegen::TTextureDescription Solid(const std::string& name, std::uint16_t size,
                                    std::uint16_t color) {
  cachegen::TTextureDescription t;
  t.Name = name;
  t.Format = 0x205;
  t.Width = t.Height = size;
  std::string block = Le16(color) + Le16(0) + std::string(4, '\0');
  for (int k = 0; k < size / 4 * (size / 4); ++k) t.Blocks += block;
  return t;
}

std::string Names(int count) { return std::to_string(count); }

TEST(FaultTest, InterruptedBatchLeavesCompleteFilesOrOldOnesAndNoTemporary) {
  const int count = 160;
  std::vector<cachegen::TTextureDescription> textures;
  for (int k = 0; k < count; ++k) {
    textures.push_back(Solid("t" + Names(k), 256, static_cast<std::uint16_t>(0x8000 + k)));
  }
  // What every file holds after a run that nobody interrupts.
  TempDir reference;
  cachegen::WriteCache(reference / "texture.cache.hdr.rtc", reference / "texture.cache.data.rtc",
                       textures);
  ASSERT_EQ(0, testing_support::RunTool({"-a"}, reference.Path()).Status);

  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                           SIGXCPU, SIGPROF, SIGPWR, SIGRTMIN + 3}) {
    SCOPED_TRACE(::strsignal(signalNumber));
    TempDir dir;
    cachegen::WriteCache(dir / "texture.cache.hdr.rtc", dir / "texture.cache.data.rtc", textures);
    for (int k = 0; k < count; ++k) dir.Write("t" + Names(k) + ".tga", "old " + Names(k));
    const ToolResult r = Spawn({"-a"}, dir.Path(), -1, 0, "\n20 out of", signalNumber);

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

TEST(FaultTest, DiskFullInTheBatchKeepsTheOldFileAndGoesOn) {
  // RLIMIT_FSIZE makes every write past the limit fail as a full disk would.
  std::vector<cachegen::TTextureDescription> textures = {
      Solid("small1", 16, 0xF800), Solid("big", 512, 0x07E0), Solid("small2", 16, 0x001F)};
  TempDir dir;
  cachegen::WriteCache(dir / "texture.cache.hdr.rtc", dir / "texture.cache.data.rtc", textures);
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORVEX_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVEX_UNDER_SANITIZER 1
#endif
#endif

TEST(FaultTest, MemoryThatRunsOutFailsTheTextureOrTheCatalogue) {
#ifdef MORVEX_UNDER_SANITIZER
  GTEST_SKIP() << "a sanitizer reserves more address space than RLIMIT_AS allows";
#else
  const rlim_t limit = rlim_t{1} << 30;
  // A payload that claims 2 GiB - 1 inflated bytes cannot be had under 1 GiB of address space.
  cachegen::TDataFileBuilder data;
  cachegen::TFragmentRecord huge = data.AddPayload(std::string(64, '\0'));
  huge.UnpackedSize = 0x7FFFFFFF;
  const cachegen::TFragmentRecord small = data.AddPayload(std::string(16 * 8, '\0'));
  std::vector<cachegen::TEntryRecord> entries(2);
  entries[0].Name = "huge";
  entries[0].Width = entries[0].Height = 4096;
  entries[0].Fragments = {huge};
  entries[1].Name = "small";
  entries[1].Width = entries[1].Height = 16;
  entries[1].Fragments = {small};
  TempDir dir;
  cachegen::WriteFile(dir / "texture.cache.hdr.rtc", cachegen::EncodeCatalogue(entries));
  cachegen::WriteFile(dir / "texture.cache.data.rtc", data.Bytes());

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
