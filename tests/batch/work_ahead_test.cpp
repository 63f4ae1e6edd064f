// The work ahead of the export of all textures, driven in-process through the batch's own seams:
// the worker count, the window, the memory budget, and the moment between a worker's preparation
// and the reporting thread's commit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "batch/in_turn.h"
#include "batch/plan.h"
#include "cache/catalogue.h"
#include "output/temp_file.h"
#include "support/batch_scene.h"
#include "support/private_tmpfs.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;
using testing_support::TFixtureTexture;

// A cache in a temporary folder, read back as the run reads it, and a folder "work" for the
// outputs, opened as the batch's root.
struct TBatchScene {
  explicit TBatchScene(const std::vector<TFixtureTexture>& entries) {
    testing_support::WriteCache(Dir.Path(), entries);
    cache::ReadCatalogue(Dir / "texture.cache.hdr.rtc", Catalogue, Names);
    for (const cache::TTexture& texture : Catalogue) Textures.push_back(&texture);
    std::filesystem::create_directory(Dir / "work");
    Work = base::TFile(::open((Dir / "work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  batch::TBatchOptions Options() const {
    batch::TBatchOptions options;
    options.DataFile = Dir / "texture.cache.data.rtc";
    options.Folder = Work.Fd();
    return options;
  }

  // `workers` ahead with a roomy budget and the window a plan would give them.
  static batch::TBatchPlan Plan(unsigned workers) {
    batch::TBatchPlan plan;
    plan.Work.Pool.Workers = workers;
    plan.Work.Pool.Budget = std::uint64_t{1} << 30;
    plan.Work.Pool.Window = batch::WindowPerWorker * workers + batch::WindowPerWorker;
    return plan;
  }

  // Exports every texture in order; the error lines as the batch writes them.
  std::string ExportAll(batch::TBatchExporter& batch) const {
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
  batch::TBatchList Textures;
  base::TFile Work;
};

// The most that exporting one of `textures` holds at once: compressed copy, payload, picture.
std::uint64_t LargestCost(const batch::TBatchList& textures) {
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
  const std::vector<TFixtureTexture> entries = testing_support::MixedBatch();
  TBatchScene alone(entries);
  batch::TBatchExporter inTurn(alone.Textures, alone.Options(), alone.Plan(0));
  const std::string expectedErrors = alone.ExportAll(inTurn);
  EXPECT_FALSE(inTurn.WorkAhead());
  ASSERT_NE(expectedErrors, "");

  for (unsigned workers : {1u, 2u, 8u}) {
    SCOPED_TRACE("workers: " + std::to_string(workers));
    TBatchScene scene(entries);
    batch::TBatchExporter batch(scene.Textures, scene.Options(), scene.Plan(workers));
    EXPECT_EQ(scene.ExportAll(batch), expectedErrors);
    EXPECT_EQ(scene.Tree(), alone.Tree());
    const batch::TAheadStats stats = batch.Stats();
    EXPECT_EQ(stats.Workers, workers);
    EXPECT_GT(stats.Prepared, 0u) << "no texture was exported ahead";
  }
}

TEST(ExportAheadTest, TheMemoryBudgetBoundsTheWorkInFlight) {
  TBatchScene scene(testing_support::SolidBatch(24, 512, "t"));
  batch::TBatchPlan plan = scene.Plan(8);
  plan.Work.Pool.Budget = LargestCost(scene.Textures);  // one picture at a time
  batch::TBatchExporter batch(scene.Textures, scene.Options(), plan);
  EXPECT_EQ(scene.ExportAll(batch), "");
  const batch::TAheadStats stats = batch.Stats();
  EXPECT_GT(stats.Prepared, 0u);
  EXPECT_GT(stats.PeakInFlight, 0u);
  EXPECT_LE(stats.PeakInFlight, plan.Work.Pool.Budget);

  // A picture larger than the whole budget still goes ahead, alone.
  TBatchScene large(testing_support::SolidBatch(6, 512, "t"));
  plan = large.Plan(4);
  plan.Work.Pool.Budget = 1;
  batch::TBatchExporter alone(large.Textures, large.Options(), plan);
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
      batch::TBatchPlan plan = scene.Plan(workers);
      plan.Work.Pool.Window = window;
      testing_support::RunWithin(std::chrono::seconds(60), "a batch with a small window", [&] {
        batch::TBatchExporter batch(scene.Textures, scene.Options(), plan);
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
    TFixtureTexture entry = testing_support::SolidBatch(1, 256, "x")[0];
    entry.Name = "sub/x";
    TBatchScene scene({entry});
    const std::string work = scene.Dir / "work";
    const std::string outside = scene.Dir / "outside";
    std::filesystem::create_directory(outside);
    std::filesystem::create_directory(work + "/sub");
    scene.Dir.Write("work/sub/x.tga", "old");
    ASSERT_EQ(::chmod((work + "/sub/x.tga").c_str(), 0640), 0);

    batch::TBatchExporter batch(scene.Textures, scene.Options(), scene.Plan(1));
    batch::TOutcome ahead = batch.Take(0);
    ASSERT_EQ(ahead.State, batch::TOutcome::TState::Prepared);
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

// Beneath a folder that held nothing when the batch began the workers take every target for
// missing without a look; the commit then renames only onto a missing target, so whatever came
// to stand there meanwhile is met as an export in turn meets it. Where the file system cannot
// rename on that condition, the commit looks first. On the disk, on a loop-mounted ext4 image and
// on tmpfs, whose missing names cost a lookup each.
TEST(ExportAheadTest, InAFreshFolderWhatCameToATargetIsMetAsInTurn) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const struct {
    const char* label;
    void (*Change)(const std::string& work, const std::string& outside);
    bool Exported;
    mode_t Mode;  // of x0.tga afterwards, when exported
  } cases[] = {
      {"nothing came", [](const std::string&, const std::string&) {}, true, 0666 & ~mask},
      {"a file came, whose mode the export in turn keeps",
       [](const std::string& work, const std::string&) {
         std::ofstream(work + "/x0.tga") << "old";
         ASSERT_EQ(::chmod((work + "/x0.tga").c_str(), 0600), 0);
       },
       true, 0600},
      {"a FIFO came",
       [](const std::string& work, const std::string&) {
         ASSERT_EQ(::mkfifo((work + "/x0.tga").c_str(), 0644), 0);
       },
       false, 0},
      {"a directory came",
       [](const std::string& work, const std::string&) {
         std::filesystem::create_directory(work + "/x0.tga");
       },
       false, 0},
      {"a symlink to outside came, which is replaced itself",
       [](const std::string& work, const std::string& outside) {
         std::filesystem::create_symlink(outside + "/kept", work + "/x0.tga");
       },
       true, 0666 & ~mask},
  };
  for (const std::string where : {"disk", "ext4", "tmpfs"}) {
    if (where == "tmpfs" && !testing_support::TPrivateTmpfs::Available()) continue;
    if (where == "ext4" && !testing_support::TPrivateExt4::Available()) continue;
    for (const bool lookFirst : {false, true}) {
      output::TTempFile::ForceNoConditionalRename(lookFirst);
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + ", " + where +
                     (lookFirst ? ", a look before the rename" : ""));
        TBatchScene scene(testing_support::SolidBatch(1, 256, "x"));
        std::optional<testing_support::TPrivateTmpfs> tmpfs;
        std::optional<testing_support::TPrivateExt4> ext4;
        if (where != "disk") {
          if (where == "tmpfs") {
            tmpfs.emplace(scene.Dir / "work", 4096);
          } else {
            ext4.emplace(scene.Dir / "work", 8192);
            std::filesystem::remove_all(scene.Dir / "work/lost+found");  // the folder starts empty
          }
          scene.Work =
              base::TFile(::open((scene.Dir / "work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        const std::string work = scene.Dir / "work";
        const std::string outside = scene.Dir / "outside";
        std::filesystem::create_directory(outside);
        scene.Dir.Write("outside/kept", "kept");

        batch::TBatchPlan plan = scene.Plan(1);
        plan.FreshFolder = true;
        batch::TBatchExporter batch(scene.Textures, scene.Options(), plan);
        batch::TOutcome ahead = batch.Take(0);
        ASSERT_EQ(ahead.State, batch::TOutcome::TState::Prepared);
        c.Change(work, outside);
        std::string message;
        EXPECT_EQ(batch.Finish(0, std::move(ahead), message), c.Exported) << message;
        if (c.Exported) {
          struct stat st;
          ASSERT_EQ(::lstat((work + "/x0.tga").c_str(), &st), 0);
          EXPECT_TRUE(S_ISREG(st.st_mode));
          EXPECT_EQ(st.st_mode & 07777, c.Mode);
          EXPECT_EQ(st.st_size, 18 + 256 * 256 * 4);
        } else {
          EXPECT_EQ(message, "Unable to open file \"x0.tga\"");
        }
        EXPECT_EQ(scene.Dir.Read("outside/kept"), "kept");
        EXPECT_EQ(scene.Tree().find(".morvextexture-"), std::string::npos);
      }
    }
  }
  output::TTempFile::ForceNoConditionalRename(false);
}

}  // namespace

// The window is sized from the descriptors free at the start, not from the limit alone: a parent
// that left many open leaves room for fewer textures ahead, or for none.
TEST(PlanBatchTest, TheWindowFitsTheDescriptorsFreeNow) {
  TBatchScene scene(testing_support::SolidBatch(40, 256, "t"));
  rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const auto plan = [&](int open, rlim_t limit) {
    std::vector<base::TFile> held;
    while (static_cast<int>(held.size()) < open) held.emplace_back(::open("/dev/null", O_RDONLY));
    const rlimit lowered{limit, before.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const base::TPoolSize pool =
        batch::PlanBatch(scene.Textures, scene.Options(), batch::MeasureMachine(), 4).Work.Pool;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    return pool;
  };
  const base::TPoolSize roomy = plan(0, 1024);
  EXPECT_EQ(roomy.Workers, 4u);
  EXPECT_EQ(roomy.Window, batch::WindowPerWorker * 5);
  const base::TPoolSize tight = plan(40, 120);
  EXPECT_EQ(tight.Workers, 4u);
  EXPECT_LT(tight.Window, roomy.Window);
  EXPECT_GE(tight.Window, 2u);
  const base::TPoolSize full = plan(90, 100);
  EXPECT_EQ(full.Workers, 0u) << "no room to work ahead: one thread";
}

// Under an address-space limit the workers share one heap and get small stacks, the budget fits
// in what the limit leaves beside the largest export in turn, and where that leaves no room for
// the largest export ahead too the batch runs on one thread. A made-up machine: 40 pictures of
// 1 MiB, four workers.
TEST(PlanBatchTest, AnAddressSpaceLimitBoundsTheBudgetOrLeavesOneThread) {
  TBatchScene scene(testing_support::SolidBatch(40, 512, "t"));
  batch::TMachine machine;
  machine.Cores = 4;
  machine.PhysicalMemory = 64ull << 30;
  const batch::TPlan open = batch::PlanBatch(scene.Textures, scene.Options(), machine, 4).Work;
  EXPECT_EQ(open.Pool.Workers, 4u);
  EXPECT_FALSE(open.TightAddressSpace);
  EXPECT_EQ(open.Pool.Budget, machine.PhysicalMemory / 4);
  machine.FreeAddressSpace = 256ull << 20;
  const batch::TPlan limited = batch::PlanBatch(scene.Textures, scene.Options(), machine, 4).Work;
  EXPECT_EQ(limited.Pool.Workers, 4u);
  EXPECT_TRUE(limited.TightAddressSpace);
  EXPECT_LT(limited.Pool.Budget, 256ull << 20);
  EXPECT_GT(limited.Pool.Budget, 128ull << 20);
  machine.FreeAddressSpace = 36ull << 20;  // the slack and the four stacks alone
  const batch::TPlan tight = batch::PlanBatch(scene.Textures, scene.Options(), machine, 4).Work;
  EXPECT_EQ(tight.Pool.Workers, 0u) << "no room for an export ahead beside one in turn";
}

// Small pictures are exported in turn where the workers would look at their targets, and ahead
// in a folder that held nothing when the batch was planned; there are never more workers than
// textures to export ahead.
TEST(PlanBatchTest, SmallPicturesGoAheadOnlyIntoAnEmptyFolder) {
  TBatchScene scene(testing_support::SolidBatch(6, 64, "t"));
  const batch::TBatchPlan fresh =
      batch::PlanBatch(scene.Textures, scene.Options(), batch::MeasureMachine(), 8);
  EXPECT_TRUE(fresh.FreshFolder);
  EXPECT_EQ(fresh.Work.Pool.Workers, 6u);
  {
    batch::TBatchExporter batch(scene.Textures, scene.Options(), fresh);
    EXPECT_EQ(scene.ExportAll(batch), "");
    EXPECT_EQ(batch.Stats().Prepared, 6u);
  }
  // Now the folder holds the files: small pictures go in turn, so no workers at all.
  const batch::TBatchPlan over =
      batch::PlanBatch(scene.Textures, scene.Options(), batch::MeasureMachine(), 8);
  EXPECT_FALSE(over.FreshFolder);
  EXPECT_EQ(over.Work.Pool.Workers, 0u);
  TBatchScene large(testing_support::SolidBatch(3, 128, "t"));
  large.Dir.Write("work/other", "");
  const batch::TBatchPlan busy =
      batch::PlanBatch(large.Textures, large.Options(), batch::MeasureMachine(), 8);
  EXPECT_FALSE(busy.FreshFolder);
  EXPECT_EQ(busy.Work.Pool.Workers, 3u);
}

// On a disk that fills, work ahead holds space that one thread would not: temporary files written
// ahead. A worker that runs short hands its texture back and the batch drops all work ahead; an
// export in turn that runs short while work ahead holds space is done again without it.
TEST(ExportAheadTest, ADiskThatFillsEndsTheWorkAhead) {
  if (!testing_support::TPrivateTmpfs::Available()) GTEST_SKIP() << "no private tmpfs here";
  std::vector<TFixtureTexture> entries = testing_support::SolidBatch(8, 512, "big");  // 1 MiB each
  entries[1] = testing_support::SolidBatch(1, 64, "small")[0];  // 16 KiB: in turn
  TBatchScene scene(entries);
  // Three pictures of 257 pages each fit, and nothing more.
  testing_support::TPrivateTmpfs disk(scene.Dir / "work", 3090);
  scene.Work = base::TFile(::open((scene.Dir / "work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

  // One worker: a known order.
  batch::TBatchExporter batch(scene.Textures, scene.Options(), scene.Plan(1));
  batch::TOutcome first = batch.Take(0);
  ASSERT_EQ(first.State, batch::TOutcome::TState::Prepared);
  // The workers go on until the disk is full: two pictures fit beside the first.
  for (int wait = 0; wait < 2000 && batch.Stats().Prepared < 3; ++wait) ::usleep(1000);
  std::string message;
  EXPECT_TRUE(batch.Finish(0, std::move(first), message)) << message;
  // The small one in turn finds no room while the temporary files ahead hold it.
  EXPECT_TRUE(batch.Export(1, message)) << message;
  for (std::size_t i = 2; i < scene.Textures.size(); ++i) {
    const bool exported = batch.Export(i, message);
    EXPECT_EQ(exported, i < 3) << i << ": " << message;
    if (!exported) {
      EXPECT_EQ(message, "Stream write error");
    }
  }
  EXPECT_FALSE(batch.WorkAhead()) << "the work ahead stopped once the disk was full";
  EXPECT_EQ(scene.Tree().find(".morvextexture-"), std::string::npos);
}

namespace {

// --no-clobber ahead of its turn: a file that comes to stand at a texture's name between the
// worker's look and the commit is kept as it is, not renamed over, in a fresh folder (where the
// worker does not look) and elsewhere.
TEST(ExportAheadTest, NoClobberKeepsAFileThatCameAfterTheWorkerLooked) {
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "a fresh folder" : "a folder that held something");
    TBatchScene scene(testing_support::SolidBatch(1, 256, "x"));
    if (!fresh) scene.Dir.Write("work/other", "");
    batch::TBatchOptions options = scene.Options();
    options.Existing = output::TExisting::Keep;
    batch::TBatchPlan plan = scene.Plan(1);
    plan.FreshFolder = fresh;
    batch::TBatchExporter batch(scene.Textures, options, plan);
    batch::TOutcome ahead = batch.Take(0);
    ASSERT_EQ(ahead.State, batch::TOutcome::TState::Prepared);
    scene.Dir.Write("work/x0.tga", "an edit");
    std::string message;
    EXPECT_TRUE(batch.Finish(0, std::move(ahead), message)) << message;
    EXPECT_EQ(batch.KeptCount(), 1u);
    EXPECT_EQ(scene.Dir.Read("work/x0.tga"), "an edit");
    EXPECT_EQ(scene.Tree().find(".morvextexture-"), std::string::npos);
  }
}

}  // namespace

namespace {

// --no-clobber and two textures of one name: the file the first one's commit put at the name is
// the batch's own, so the second replaces it in turn, also where a worker found it standing and
// handed the texture back Kept.
TEST(ExportAheadTest, NoClobberReplacesTheFileAnEarlierCommitWrote) {
  std::vector<TFixtureTexture> entries = testing_support::SolidBatch(2, 256, "x");
  entries[1].Name = entries[0].Name;
  TBatchScene scene(entries);
  scene.Dir.Write("work/other", "");  // not fresh: the worker looks at its target
  batch::TBatchOptions options = scene.Options();
  options.Existing = output::TExisting::Keep;
  batch::TBatchExporter batch(scene.Textures, options, scene.Plan(1));
  batch::TOutcome first = batch.Take(0);
  ASSERT_EQ(first.State, batch::TOutcome::TState::Prepared);
  std::string message;
  EXPECT_TRUE(batch.Finish(0, std::move(first), message)) << message;
  const std::string firstPixels = scene.Dir.Read("work/x0.tga");
  batch.Take(1);  // whatever the worker did, the outcome below is what it hands back at worst
  struct stat standing;
  ASSERT_EQ(::stat((scene.Dir / "work/x0.tga").c_str(), &standing), 0);
  batch::TOutcome kept;
  kept.State = batch::TOutcome::TState::Kept;
  kept.File = base::IdOf(standing);
  EXPECT_TRUE(batch.Finish(1, std::move(kept), message)) << message;
  EXPECT_EQ(batch.KeptCount(), 0u);
  EXPECT_NE(scene.Dir.Read("work/x0.tga"), firstPixels);
  EXPECT_EQ(scene.Tree().find(".morvextexture-"), std::string::npos);
}

}  // namespace
