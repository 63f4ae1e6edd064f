// The work ahead of the export of all textures, driven in-process through the batch's own seams:
// the worker count, the window, the memory budget, and the moment between a worker's preparation
// and the reporting thread's commit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "cache/catalogue.h"
#include "cli/batch.h"
#include "support/batch_scene.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TBatchEntry;
using testing_support::TempDir;

// A cache in a temporary folder, read back as the run reads it, and a folder "work" for the
// outputs, opened as the batch's root.
struct TBatchScene {
  explicit TBatchScene(const std::vector<TBatchEntry>& entries) {
    testing_support::WriteBatch(Dir, entries);
    cache::ReadCatalogue(Dir / "texture.cache.hdr.rtc", Catalogue, Names);
    for (const cache::TTexture& texture : Catalogue) Textures.push_back(&texture);
    std::filesystem::create_directory(Dir / "work");
    Work = base::TFile(::open((Dir / "work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  cli::TBatchOptions Options(unsigned workers) const {
    cli::TBatchOptions options;
    options.DataFile = Dir / "texture.cache.data.rtc";
    options.Folder = Work.Fd();
    options.Workers = workers;
    options.MemoryBudget = std::uint64_t{1} << 30;
    options.Window = cli::WindowPerWorker * workers + cli::WindowPerWorker;
    return options;
  }

  // Exports every texture in order; the error lines as the batch writes them.
  std::string ExportAll(cli::TBatchExporter& batch) const {
    std::string errors;
    for (std::size_t i = 0; i < Textures.size(); ++i) {
      std::string message;
      if (!batch.Export(i, message)) {
        errors += std::string(Textures[i]->Name) + ": " + message + "\n";
      }
    }
    return errors;
  }

  std::string Tree() const { return testing_support::Tree(Dir / "work"); }

  TempDir Dir;
  cache::TNameStore Names;
  std::vector<cache::TTexture> Catalogue;
  cli::TBatchList Textures;
  base::TFile Work;
};

// The most that exporting one of `textures` holds at once: compressed copy, payload, picture.
std::uint64_t LargestCost(const cli::TBatchList& textures) {
  std::uint64_t largest = 0;
  for (const cache::TTexture* entry : textures) {
    const cache::TTexture& texture = *entry;
    const cache::TFragment& first = texture.Fragments[0];
    largest = std::max(largest, std::uint64_t{first.PackedSize} + first.UnpackedSize +
                                    std::uint64_t{4} * texture.Width * texture.Height);
  }
  return largest;
}

TEST(ExportAheadTest, WorkersRunAndWriteWhatOneThreadWrites) {
  const std::vector<TBatchEntry> entries = testing_support::MixedBatch();
  TBatchScene alone(entries);
  cli::TBatchExporter inTurn(alone.Textures, alone.Options(0));
  const std::string expectedErrors = alone.ExportAll(inTurn);
  EXPECT_FALSE(inTurn.WorkAhead());
  ASSERT_NE(expectedErrors, "");

  for (unsigned workers : {1u, 2u, 8u}) {
    SCOPED_TRACE("workers: " + std::to_string(workers));
    TBatchScene scene(entries);
    cli::TBatchExporter batch(scene.Textures, scene.Options(workers));
    EXPECT_EQ(scene.ExportAll(batch), expectedErrors);
    EXPECT_EQ(scene.Tree(), alone.Tree());
    const cli::TAheadStats stats = batch.Stats();
    EXPECT_EQ(stats.Workers, workers);
    EXPECT_GT(stats.Prepared, 0u) << "no texture was exported ahead";
  }
}

TEST(ExportAheadTest, TheMemoryBudgetBoundsTheWorkInFlight) {
  TBatchScene scene(testing_support::SolidBatch(24, 512, "t"));
  cli::TBatchOptions options = scene.Options(8);
  options.MemoryBudget = LargestCost(scene.Textures);  // one picture at a time
  cli::TBatchExporter batch(scene.Textures, options);
  EXPECT_EQ(scene.ExportAll(batch), "");
  const cli::TAheadStats stats = batch.Stats();
  EXPECT_GT(stats.Prepared, 0u);
  EXPECT_GT(stats.PeakInFlight, 0u);
  EXPECT_LE(stats.PeakInFlight, options.MemoryBudget);

  // A picture larger than the whole budget still goes ahead, alone.
  TBatchScene large(testing_support::SolidBatch(6, 512, "t"));
  options = large.Options(4);
  options.MemoryBudget = 1;
  cli::TBatchExporter alone(large.Textures, options);
  EXPECT_EQ(large.ExportAll(alone), "");
  EXPECT_GT(alone.Stats().Prepared, 0u);
  EXPECT_GT(alone.Stats().PeakInFlight, 0u);
  EXPECT_LE(alone.Stats().PeakInFlight, LargestCost(large.Textures));
}

// Workers that filled the window sleep until the reporting thread frees a quarter of it; without
// that wake-up the batch would wait forever for a texture nobody claimed.
TEST(ExportAheadTest, WorkersBlockedOnAFullWindowAreWoken) {
  TBatchScene scene(testing_support::SolidBatch(40, 128, "t"));
  for (unsigned workers : {1u, 3u}) {
    for (std::size_t window : {2u, 4u, 9u}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + ", window " + std::to_string(window));
      cli::TBatchOptions options = scene.Options(workers);
      options.Window = window;
      testing_support::RunWithin(std::chrono::seconds(60), "a batch with a small window", [&] {
        cli::TBatchExporter batch(scene.Textures, options);
        EXPECT_EQ(scene.ExportAll(batch), "");
        EXPECT_GT(batch.Stats().Prepared, 0u);
      });
    }
  }
}

// Between a worker's preparation and the commit, what stands at the path may change; the commit
// must then give what an export in turn gives on the disk as it is now.
TEST(ExportAheadTest, APreparedExportWhosePathChangedIsDoneAgainInTurn) {
  const struct {
    const char* label;
    void (*Change)(const std::string& work, const std::string& outside);
    bool Exported;
    mode_t Mode;  // of sub/x.tga afterwards, when exported
  } cases[] = {
      {"the folder swapped for a symlink to outside",
       [](const std::string& work, const std::string& outside) {
         std::filesystem::rename(work + "/sub", work + "/sub.old");
         std::filesystem::create_directory_symlink(outside, work + "/sub");
       },
       false, 0},
      {"the target became a directory",
       [](const std::string& work, const std::string&) {
         std::filesystem::remove(work + "/sub/x.tga");
         std::filesystem::create_directory(work + "/sub/x.tga");
       },
       false, 0},
      {"the target became a FIFO",
       [](const std::string& work, const std::string&) {
         std::filesystem::remove(work + "/sub/x.tga");
         ASSERT_EQ(::mkfifo((work + "/sub/x.tga").c_str(), 0644), 0);
       },
       false, 0},
      {"the target's mode changed",
       [](const std::string& work, const std::string&) {
         ASSERT_EQ(::chmod((work + "/sub/x.tga").c_str(), 0600), 0);
       },
       true, 0600},
      {"nothing changed", [](const std::string&, const std::string&) {}, true, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TBatchEntry entry = testing_support::SolidBatch(1, 256, "x")[0];
    entry.Name = "sub/x";
    TBatchScene scene({entry});
    const std::string work = scene.Dir / "work";
    const std::string outside = scene.Dir / "outside";
    std::filesystem::create_directory(outside);
    std::filesystem::create_directory(work + "/sub");
    scene.Dir.Write("work/sub/x.tga", "old");
    ASSERT_EQ(::chmod((work + "/sub/x.tga").c_str(), 0640), 0);

    cli::TBatchExporter batch(scene.Textures, scene.Options(1));
    cli::TAhead ahead = batch.Take(0);
    ASSERT_EQ(ahead.State, cli::TAhead::TState::Prepared);
    c.Change(work, outside);
    std::string message;
    EXPECT_EQ(batch.Finish(0, std::move(ahead), message), c.Exported) << message;
    if (c.Exported) {
      struct stat st;
      ASSERT_EQ(::lstat((work + "/sub/x.tga").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.Mode);
      EXPECT_EQ(st.st_size, 18 + 256 * 256 * 4);
    } else {
      EXPECT_EQ(message, "Unable to open file \"sub/x.tga\"");
    }
    EXPECT_EQ(testing_support::Tree(outside), "") << "something landed outside";
    EXPECT_EQ(scene.Tree().find(".morvextexture-"), std::string::npos);
  }
}

}  // namespace
