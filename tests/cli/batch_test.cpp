// The export of all textures runs on worker threads; everything a user can observe must be what a
// run on one thread gives.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/batch_scene.h"
#include "support/cache_writer.h"
#include "support/private_tmpfs.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

using testing_support::MixedBatch;
using testing_support::RunOptions;
using testing_support::RunTool;
using testing_support::TempDir;
using testing_support::TFixtureTexture;
using testing_support::ToolResult;
using testing_support::TPayloadFault;
using testing_support::Tree;
using testing_support::WithoutMinutes;
using testing_support::WriteCache;

TEST(BatchTest, ManyThreadsWriteWhatOneThreadWrites) {
  const std::vector<TFixtureTexture> entries = MixedBatch();
  const std::vector<std::string> errors = testing_support::MixedBatchErrors();
  std::string expectedErr;
  std::string expectedOut;
  int lastDup = -1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const int n = static_cast<int>(entries.size());
    expectedOut += std::to_string(i + 1) + " out of " + std::to_string(n) + "(" +
                   std::to_string(static_cast<int>(i) * 100 / (n - 1)) +
                   " %) Approx time left: M minutes\r\n";
    if (!entries[i].HasFragment) continue;
    if (!errors[i].empty()) {
      expectedErr += "Error while exporting(" + entries[i].Name + "): " + errors[i] + "\r\n";
    } else if (entries[i].Name == "dup") {
      lastDup = static_cast<int>(i);
    }
  }
  ASSERT_GE(lastDup, 0);
  ASSERT_FALSE(expectedErr.empty());

  const std::vector<std::string> args = {"-h", "../texture.cache.hdr.rtc", "-d",
                                         "../texture.cache.data.rtc", "-a"};
  TempDir oneThread;
  std::filesystem::create_directory(oneThread / "work");
  WriteCache(oneThread.Path(), entries);
  RunOptions alone;
  alone.OneCore = true;
  alone.Env = {{"MORVEXTEXTURE_THREADS", "0"}};
  const ToolResult one = RunTool(args, oneThread / "work", alone);
  EXPECT_EQ(expectedOut, WithoutMinutes(one.Out));
  EXPECT_EQ(expectedErr, one.Err);
  EXPECT_EQ(1, one.Status);
  const std::string expectedTree = Tree(oneThread / "work");

  // The last texture of a shared name wins: its colour is 0x8000 | its index, in 5:6:5.
  const std::string dup = testing_support::ReadFileBytes(oneThread / "work/dup.tga");
  ASSERT_EQ(18u + 64u, dup.size());
  const unsigned color = 0x8000u | static_cast<unsigned>(lastDup);
  const std::string pixel = {static_cast<char>((color & 0x1F) << 3),
                             static_cast<char>(((color >> 5) & 0x3F) << 2),
                             static_cast<char>((color >> 11) << 3), static_cast<char>(0xFF)};
  EXPECT_EQ(pixel, dup.substr(18, 4));

  for (const char* workers : {"1", "2", "8"}) {
    SCOPED_TRACE(std::string("workers: ") + workers);
    TempDir manyThreads;
    std::filesystem::create_directory(manyThreads / "work");
    WriteCache(manyThreads.Path(), entries);
    RunOptions threaded;
    threaded.Env = {{"MORVEXTEXTURE_THREADS", workers}};
    const ToolResult many = RunTool(args, manyThreads / "work", threaded);
    EXPECT_EQ(WithoutMinutes(one.Out), WithoutMinutes(many.Out));
    EXPECT_EQ(one.Err, many.Err);
    EXPECT_EQ(one.Status, many.Status);
    const std::string tree = Tree(manyThreads / "work");
    EXPECT_EQ(expectedTree, tree);
    EXPECT_EQ(std::string::npos, tree.find(".morvextexture-")) << "a temporary file was left";
    EXPECT_FALSE(std::filesystem::exists(manyThreads / "outside0.tga"));

    // Once more over stale files of the same names, with few descriptors to spare (enough for a
    // small window): every file is replaced, as on one thread, and work ahead never takes the
    // descriptors an export in turn needs.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(manyThreads / "work")) {
      if (entry.is_regular_file()) std::ofstream(entry.path(), std::ios::trunc) << "stale";
    }
    RunOptions fewDescriptors = threaded;
    fewDescriptors.LimitResource = RLIMIT_NOFILE;
    fewDescriptors.Limit = 100;
    const ToolResult again = RunTool(args, manyThreads / "work", fewDescriptors);
    EXPECT_EQ(WithoutMinutes(one.Out), WithoutMinutes(again.Out));
    EXPECT_EQ(one.Err, again.Err);
    EXPECT_EQ(one.Status, again.Status);
    EXPECT_EQ(expectedTree, Tree(manyThreads / "work"));
  }
}

TEST(BatchTest, AnUncaughtErrorLeavesNothingOfTheLaterTexturesBehind) {
  // Standard error is closed, so the error line of the failing texture cannot be written and the
  // run ends there; the workers may have run far ahead by then.
  std::vector<TFixtureTexture> entries;
  const int failing = 40;
  for (int k = 0; k < 200; ++k) {
    TFixtureTexture e;
    e.Name = (k < failing ? "early/t" : "late/t") + std::to_string(k);
    e.Format = testing_support::FormatDXT1;
    e.Width = 256;  // large enough for the workers to export it ahead
    e.Height = 256;
    e.Blocks = std::string(64 * 64 * 8, static_cast<char>(k));
    if (k == failing) e.Fault = TPayloadFault::WrongHeader;
    entries.push_back(e);
  }
  TempDir dir;
  WriteCache(dir.Path(), entries);
  RunOptions closed;
  closed.Err = testing_support::TSink::Closed;
  const ToolResult result = RunTool({"-a"}, dir.Path(), closed);

  EXPECT_EQ(217, result.Status);
  EXPECT_NE(std::string::npos, result.Out.find("EInOutError: Bad file descriptor"));
  for (int k = 0; k < failing; ++k) {
    EXPECT_TRUE(dir.Exists("early/t" + std::to_string(k) + ".tga")) << k;
  }
  EXPECT_FALSE(dir.Exists("late")) << "a folder was made for a texture after the failing one";
  EXPECT_EQ("early texture.cache.data.rtc texture.cache.hdr.rtc", dir.Listing());
  EXPECT_EQ(std::string::npos, Tree(dir.Path()).find(".morvextexture-"));
}

}  // namespace

namespace {

// --no-clobber: the files that stand at their names (a modder's unimported edits, a link) stay
// as they are, byte for byte, and only the missing ones are written; what could not be written
// without the option (a folder at a name) fails as before. The same on one thread and on many,
// and into a folder where the files appear only after the workers looked.
TEST(BatchTest, NoClobberKeepsWhatStandsAndWritesTheRest) {
  const std::vector<TFixtureTexture> entries = testing_support::SolidBatch(12, 256, "t");
  TempDir fresh;
  WriteCache(fresh.Path(), entries);
  RunOptions alone;
  alone.Env = {{"MORVEXTEXTURE_THREADS", "0"}};
  ASSERT_EQ(RunTool({"-a", "--dir=work"}, fresh.Path(), alone).Status, 0);
  const std::string exported = Tree(fresh / "work");

  for (const char* workers : {"0", "8"}) {
    SCOPED_TRACE(std::string("workers: ") + workers);
    TempDir dir;
    WriteCache(dir.Path(), entries);
    std::filesystem::create_directory(dir / "work");
    dir.Write("work/t1.tga", "an edit");
    dir.Write("work/t7.tga", "another edit");
    dir.Write("elsewhere", "a link's target");
    std::filesystem::create_symlink("../elsewhere", dir / "work/t4.tga");
    std::filesystem::create_directory(dir / "work/t9.tga");
    RunOptions options;
    options.Env = {{"MORVEXTEXTURE_THREADS", workers}};
    const ToolResult result = RunTool({"-a", "--dir=work", "--no-clobber"}, dir.Path(), options);
    EXPECT_EQ(result.Status, 1);
    EXPECT_EQ(result.Err, "Error while exporting(t9): Unable to open file \"t9.tga\"\r\n");
    EXPECT_NE(result.Out.find("\r\nNot overwritten (--no-clobber): 3\r\n"), std::string::npos)
        << result.Out;
    EXPECT_EQ(dir.Read("work/t1.tga"), "an edit");
    EXPECT_EQ(dir.Read("work/t7.tga"), "another edit");
    EXPECT_EQ(dir.Read("elsewhere"), "a link's target");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "work/t4.tga"));
    for (const int k : {0, 2, 3, 5, 6, 8, 10, 11}) {
      const std::string name = "work/t" + std::to_string(k) + ".tga";
      EXPECT_EQ(dir.Read(name), fresh.Read(name)) << name;
    }
    EXPECT_EQ(Tree(dir / "work").find(".morvextexture-"), std::string::npos);
  }

  // Without --no-clobber the same folder is overwritten, and the option goes with -a only.
  TempDir again;
  WriteCache(again.Path(), entries);
  std::filesystem::create_directory(again / "work");
  again.Write("work/t1.tga", "an edit");
  EXPECT_EQ(RunTool({"-a", "--dir=work"}, again.Path()).Status, 0);
  EXPECT_EQ(Tree(again / "work"), exported);
  const ToolResult alone2 = RunTool({"-l", "--no-clobber"}, again.Path());
  EXPECT_EQ(alone2.Status, 2);
  EXPECT_NE(alone2.Out.find(": option \"--no-clobber\" applies to -a, which is not given\r\n"),
            std::string::npos);
}

}  // namespace

namespace {

// --no-clobber keeps only what stood before the batch. Where textures share a file (one name
// twice, names spelt apart) each export replaces the file that the one before it wrote, as
// without the option: the file holds the last one's pixels, nothing counts as kept, and the
// untouched folder imports as a no-op. A file that stood before stays all the same. On one thread
// and on many, on tmpfs and on ext4.
class NoClobberSharedNameTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NoClobberSharedNameTest, ReplacesOnlyItsOwnFilesOnOneOrManyThreads) {
  const std::string missing = testing_support::TPrivateFileSystem::Missing(GetParam());
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir mountPoint;
  const std::string mount = mountPoint / "fs";
  const testing_support::TPrivateFileSystem fileSystem(GetParam(), mount, 16384);
  using testing_support::Solid;
  const std::vector<TFixtureTexture> entries = {
      Solid("rock", 0xF800, 256, 256),     Solid("ui/rock", 0x07E0, 256, 256),
      Solid("other", 0x001F, 256, 256),    Solid("rock", 0xFFE0, 256, 256),
      Solid("ui//rock", 0x07FF, 256, 256),
  };
  int runs = 0;
  const auto newFolder = [&] {
    const std::string folder = mount + "/" + std::to_string(runs++);
    std::filesystem::create_directory(folder);
    WriteCache(folder, entries);
    return folder;
  };
  const auto run = [](const std::vector<std::string>& args, const std::string& folder,
                      const char* workers) {
    RunOptions options;
    options.Env = {{"MORVEXTEXTURE_THREADS", workers}};
    return RunTool(args, folder, options);
  };
  const std::string reference = newFolder();
  ASSERT_EQ(run({"-a", "--dir=work", "--format=png"}, reference, "0").Status, 0);
  const std::string exported = Tree(reference + "/work");

  for (const char* workers : {"0", "8"}) {
    for (const bool edited : {false, true}) {
      SCOPED_TRACE(std::string("workers: ") + workers + (edited ? ", other.png edited" : ""));
      const std::string folder = newFolder();
      if (edited) {
        std::filesystem::create_directory(folder + "/work");
        std::ofstream(folder + "/work" + "/other.png") << "an edit";
      }
      const ToolResult result =
          run({"-a", "--dir=work", "--format=png", "--no-clobber"}, folder, workers);
      EXPECT_EQ(result.Status, 0);
      EXPECT_EQ(result.Err, "");
      EXPECT_NE(result.Out.find(std::string("\r\nNot overwritten (--no-clobber): ") +
                                (edited ? "1" : "0") + "\r\n"),
                std::string::npos)
          << result.Out;
      if (edited) {
        EXPECT_EQ(testing_support::ReadFileBytes(folder + "/work" + "/other.png"), "an edit");
        for (const char* name : {"/rock.png", "/ui/rock.png"}) {
          EXPECT_EQ(testing_support::ReadFileBytes(folder + "/work" + name),
                    testing_support::ReadFileBytes(reference + "/work" + name))
              << name;
        }
        continue;
      }
      EXPECT_EQ(Tree(folder + "/work"), exported);
      const ToolResult import = run({"--import=work"}, folder, workers);
      EXPECT_EQ(import.Status, 0);
      EXPECT_EQ(testing_support::WithoutProgress(import.Out),
                "Skipped(rock): another texture of this name comes later in the catalogue; its "
                "export wrote rock.png\r\n"
                "Skipped(ui/rock): the texture ui//rock, later in the catalogue, reads the same "
                "file; its export wrote ui//rock.png\r\n"
                "Imported: 0 replaced, 3 unchanged, 0 refused\r\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, NoClobberSharedNameTest, ::testing::Values("tmpfs", "ext4"));

}  // namespace
