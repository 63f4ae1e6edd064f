#include "cache/cache_update.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "cache/catalogue.h"
#include "cache/catalogue_write.h"
#include "image/raster.h"
#include "image/texture.h"
#include "output/interrupts.h"
#include "support/bytes.h"
#include "support/cache_writer.h"
#include "support/capture_error.h"
#include "support/children.h"
#include "support/each_file_system.h"
#include "support/private_tmpfs.h"
#include "support/sync_trace.h"
#include "support/temp_dir.h"
#include "support/update_scene.h"

namespace {

using cache::TCacheUpdate;
using cache::TCacheUpdateOptions;
using cache::TFragment;
using testing_support::CaptureError;
using testing_support::EncodeCatalogue;
using testing_support::Le32;
using testing_support::PayloadFor;
using testing_support::PayloadsOf;
using testing_support::RaisedError;
using testing_support::RandomBytes;
using testing_support::StampOf;
using testing_support::TChildren;
using testing_support::TempDir;
using testing_support::TemporariesIn;
using testing_support::TopLevelSize;
using testing_support::TUpdateScene;

std::string Top(const TUpdateScene& scene, std::size_t index, unsigned seed) {
  return RandomBytes(TopLevelSize(scene.Catalogue, index), seed);
}

cache::TReplaceResult Replace(TCacheUpdate& update, const TUpdateScene& scene, std::size_t index,
                              const std::string& top) {
  return update.Replace(index, PayloadFor(scene.Catalogue, scene.Data, index, top));
}

// Texture `index` with `top` as its top level; a refusal fails the test.
TFragment ReplaceWith(TCacheUpdate& update, const TUpdateScene& scene, std::size_t index,
                      const std::string& top) {
  const cache::TReplaceResult result = Replace(update, scene, index, top);
  EXPECT_FALSE(result.Refused()) << result.Refusal;
  return result.Fragment;
}

// `catalogue` with the first fragment of entry `index` set to `f`; the entries are those of
// `original`, whose layout `catalogue` has.
std::string Patched(std::string catalogue, const std::string& original, std::size_t index,
                    const TFragment& f) {
  TempDir dir;
  std::vector<cache::TTexture> textures;
  cache::TNameStore names;
  cache::ReadCatalogue(dir.Write("c", original), textures, names);
  std::size_t at = 4;
  for (std::size_t j = 0; j < index; ++j) {
    at += 14 + textures[j].Name.size() + 13 * textures[j].Fragments.size();
  }
  at += 4 + textures[index].Name.size() + 10 + 1;
  catalogue.replace(at, 12, Le32(f.Offset) + Le32(f.PackedSize) + Le32(f.UnpackedSize));
  return catalogue;
}

// The payload of `old` with its top level replaced by `top`.
std::string WithTop(const std::string& old, const std::string& top) {
  return top + old.substr(std::min(top.size(), old.size()));
}

long long SizeOf(const std::string& path) { return StampOf(path).Size; }

// The names in `folder`, sorted, joined by blanks.
std::string NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : " ") + name;
  return joined;
}

// Watches a folder for anything written, made, renamed or removed in it.
class TWriteWatch {
 public:
  explicit TWriteWatch(const std::string& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, folder.c_str(),
                      IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_ATTRIB | IN_MOVED_FROM |
                          IN_MOVED_TO | IN_DELETE);
  }
  ~TWriteWatch() { ::close(fd_); }
  bool SawNothing() const {
    char buffer[4096];
    return ::read(fd_, buffer, sizeof buffer) < 0 && errno == EAGAIN;
  }

 private:
  int fd_;
};

TEST(CacheUpdateTest, ReplacesTexturesInPlaceAndLeavesEverythingElseByteForByte) {
  TempDir dir;
  const TUpdateScene scene(dir.Path());
  const std::vector<std::string> old = PayloadsOf(scene.Catalogue, scene.Data);
  ASSERT_EQ(old.size(), 3u);
  const std::string top0 = Top(scene, 0, 100);
  const std::string top1 = Top(scene, 1, 101);
  TFragment f0, f1;
  {
    TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
    ASSERT_EQ(update.Textures().size(), 3u);
    f1 = ReplaceWith(update, scene, 1, top1);
    f0 = ReplaceWith(update, scene, 0, top0);
    EXPECT_EQ(f1.Offset, scene.OldData.size());
    EXPECT_EQ(f0.Offset, f1.Offset + 2 + f1.PackedSize);
    EXPECT_EQ(f1.UnpackedSize, 64u + 40u);
    EXPECT_TRUE(update.MadeOriginal());
    EXPECT_EQ(update.ReplacedCount(), 2u);
    const cache::TCommitResult committed = update.Commit();
    EXPECT_EQ(committed.Catalogue, scene.Catalogue);
    EXPECT_EQ(committed.FolderSyncError, 0);
    EXPECT_EQ(update.Textures()[1].Fragments[0].Offset, f1.Offset);
  }
  EXPECT_EQ(PayloadsOf(scene.Catalogue, scene.Data),
            (std::vector<std::string>{top0, WithTop(old[1], top1), old[2]}));
  const std::string data = dir.Read("data.rtc");
  EXPECT_EQ(data.size(), f0.Offset + 2 + f0.PackedSize);
  EXPECT_TRUE(data.substr(0, scene.OldData.size()) == scene.OldData);
  // Only the two first fragments differ: names, the second fragment, the tail are as they were.
  const std::string expected =
      Patched(Patched(scene.OldCatalogue, scene.OldCatalogue, 1, f1), scene.OldCatalogue, 0, f0);
  EXPECT_TRUE(dir.Read("cat.rtc") == expected);
  EXPECT_TRUE(dir.Read("cat.rtc.orig") == scene.OldCatalogue);
  EXPECT_EQ(dir.Listing(), "cat.rtc cat.rtc.orig cat.rtc.orig.record data.rtc");

  // Putting the original back gives every texture as it was.
  ASSERT_EQ(::rename((dir / "cat.rtc.orig").c_str(), scene.Catalogue.c_str()), 0);
  EXPECT_EQ(PayloadsOf(scene.Catalogue, scene.Data), old);
}

// A catalogue reached through a symlink is replaced where the link leads, and its original is
// kept beside it there; the link stays a link.
TEST(CacheUpdateTest, ASymlinkedCatalogueIsReplacedWhereTheLinkLeads) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "game").c_str(), 0755), 0);
  const TUpdateScene scene(dir / "game");
  const std::string link = dir / "cat.rtc";
  ASSERT_EQ(::symlink("game/cat.rtc", link.c_str()), 0);
  const std::vector<std::string> old = PayloadsOf(link, scene.Data);
  const std::string top = Top(scene, 2, 150);
  {
    TCacheUpdate update = TCacheUpdate::Begin(link, scene.Data);
    ReplaceWith(update, scene, 2, top);
    update.Commit();
  }
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(PayloadsOf(link, scene.Data), (std::vector<std::string>{old[0], old[1], top}));
  EXPECT_TRUE(dir.Read("game/cat.rtc.orig") == scene.OldCatalogue);
  EXPECT_FALSE(dir.Exists("cat.rtc.orig"));
}

// The original is copied once, with its record; a CATALOGUE.orig without a record (an earlier
// version's, or the user's) tells nothing about the data file: it is kept aside as
// CATALOGUE.orig.earlier and the cache as it stands is taken as the original.
TEST(CacheUpdateTest, TheOriginalIsCopiedOnceAndABackupWithoutRecordIsKeptAside) {
  const struct {
    const char* label;
    const char* before;   // what stands at cat.rtc.orig before the first update
    const char* earlier;  // and at cat.rtc.orig.earlier, kept aside before
    const char* keptAs;   // the name it is kept aside as
  } cases[] = {{"two updates in a row", nullptr, nullptr, nullptr},
               {"a copy the user made", "mine", nullptr, "cat.rtc.orig.earlier"},
               {"kept aside twice", "mine", "older", "cat.rtc.orig.earlier.2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const TUpdateScene scene(dir.Path());
    const std::vector<std::string> old = PayloadsOf(scene.Catalogue, scene.Data);
    if (c.before != nullptr) dir.Write("cat.rtc.orig", c.before);
    if (c.earlier != nullptr) dir.Write("cat.rtc.orig.earlier", c.earlier);
    for (int round = 0; round < 2; ++round) {
      TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
      const cache::TReplaceResult r =
          Replace(update, scene, static_cast<std::size_t>(round), Top(scene, round, 200 + round));
      EXPECT_EQ(update.MadeOriginal(), round == 0);
      EXPECT_EQ(r.TookOriginal, c.before != nullptr && round == 0);
      EXPECT_EQ(update.NewOriginal(), c.before != nullptr && round == 0
                                          ? cache::TNewOriginal::EarlierBackup
                                          : cache::TNewOriginal::None);
      if (c.keptAs != nullptr && round == 0) {
        EXPECT_EQ(update.KeptAsidePath(), dir / c.keptAs);
      }
      update.Commit();
    }
    EXPECT_NE(PayloadsOf(scene.Catalogue, scene.Data), old);
    if (c.keptAs != nullptr) {
      EXPECT_EQ(dir.Read(c.keptAs), c.before);
    }
    if (c.earlier != nullptr) {
      EXPECT_EQ(dir.Read("cat.rtc.orig.earlier"), c.earlier);
    }
    EXPECT_TRUE(dir.Read("cat.rtc.orig") == scene.OldCatalogue);
    ASSERT_EQ(::rename((dir / "cat.rtc.orig").c_str(), scene.Catalogue.c_str()), 0);
    EXPECT_EQ(PayloadsOf(scene.Catalogue, scene.Data), old);
  }
}

// An update in which nothing changed opens nothing for writing: same bytes, same times, nothing
// made in the folder; in place, whether or not it is committed.
TEST(CacheUpdateTest, AnUpdateThatChangesNothingTouchesNothing) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "not committed");
    TempDir dir;
    const TUpdateScene scene(dir.Path());
    const auto catalogue = StampOf(scene.Catalogue);
    const auto data = StampOf(scene.Data);
    const auto folder = StampOf(dir.Path());
    const std::string same = PayloadsOf(scene.Catalogue, scene.Data)[1].substr(0, 64);
    {
      const TWriteWatch watch(dir.Path());
      TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
      const TFragment f = ReplaceWith(update, scene, 1, same);
      EXPECT_EQ(f.Offset, update.Textures()[1].Fragments[0].Offset);
      EXPECT_EQ(update.ReplacedCount(), 0u);
      if (commit) update.Commit();
      EXPECT_TRUE(watch.SawNothing());
    }
    EXPECT_TRUE(StampOf(scene.Catalogue) == catalogue);
    EXPECT_TRUE(StampOf(scene.Data) == data);
    EXPECT_TRUE(StampOf(dir.Path()) == folder);
    EXPECT_EQ(dir.Listing(), "cat.rtc data.rtc");
  }
}

// Before the rename, every way the update can end leaves the data file at its old length and the
// catalogue as it was: also when another program, ignoring the lock, puts a file of its own at
// either path (a copy renamed into place, even of the same bytes) or writes into the catalogue.
TEST(CacheUpdateTest, AnUpdateThatEndsBeforeTheRenameCutsTheDataFileBack) {
  enum class TMeddling {
    None,
    CatalogueReplaced,
    DataReplaced,
    CatalogueRewritten,
    CatalogueGrown
  };
  const struct {
    const char* label;
    TMeddling meddling;
  } cases[] = {
      {"no commit", TMeddling::None},
      {"the catalogue was replaced meanwhile", TMeddling::CatalogueReplaced},
      {"the data file was replaced by a copy of the same bytes", TMeddling::DataReplaced},
      {"the catalogue was written over in place, same size", TMeddling::CatalogueRewritten},
      {"the catalogue was appended to in place", TMeddling::CatalogueGrown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const TUpdateScene scene(dir.Path());
    std::string catalogue = scene.OldCatalogue;
    base::TFile grown;  // the data file the update grew, whatever name it has by the end
    {
      TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
      ReplaceWith(update, scene, 0, Top(scene, 0, 300));
      ReplaceWith(update, scene, 2, Top(scene, 2, 301));
      EXPECT_GT(SizeOf(scene.Data), static_cast<long long>(scene.OldData.size()));
      grown = base::TFile::OpenForReading(scene.Data);
      std::string meddled = scene.Catalogue;
      switch (c.meddling) {
        case TMeddling::None:
          break;
        case TMeddling::CatalogueReplaced: {
          catalogue += "theirs";
          const std::string theirs = dir.Write("theirs", catalogue);
          ASSERT_EQ(::rename(theirs.c_str(), scene.Catalogue.c_str()), 0);
          break;
        }
        case TMeddling::DataReplaced: {
          const std::string copy = dir.Write("copy", dir.Read("data.rtc"));
          ASSERT_EQ(::rename(copy.c_str(), scene.Data.c_str()), 0);
          meddled = scene.Data;
          break;
        }
        case TMeddling::CatalogueRewritten:
        case TMeddling::CatalogueGrown: {
          // The change time moves on at the clock's coarse steps.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (c.meddling == TMeddling::CatalogueGrown) catalogue += "more";
          const base::TFile in(::open(scene.Catalogue.c_str(), O_WRONLY | O_CLOEXEC));
          ASSERT_EQ(::pwrite(in.Fd(), catalogue.data(), catalogue.size(), 0),
                    static_cast<ssize_t>(catalogue.size()));
          break;
        }
      }
      if (c.meddling != TMeddling::None) {  // else the destructor cuts back
        const RaisedError e = CaptureError([&] { update.Commit(); });
        struct stat st {};
        ASSERT_EQ(::fstat(grown.Fd(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(scene.OldData.size())) << "cut back at once";
        EXPECT_EQ(e.ClassName, "EFOpenError");
        EXPECT_EQ(e.Message, "Unable to open file \"" + meddled + "\"");
        EXPECT_EQ(CaptureError([&] { ReplaceWith(update, scene, 1, Top(scene, 1, 1)); }).Message,
                  "The update of \"" + scene.Catalogue + "\" has ended");
      }
    }
    struct stat st {};
    ASSERT_EQ(::fstat(grown.Fd(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(scene.OldData.size()));
    if (c.meddling != TMeddling::DataReplaced) {
      EXPECT_TRUE(dir.Read("data.rtc") == scene.OldData);
    }
    EXPECT_TRUE(dir.Read("cat.rtc") == catalogue);
    EXPECT_TRUE(TemporariesIn(dir.Path()).empty());
  }
}

// Fragment offsets are read as signed 32-bit values: a payload that would begin at 2^31 or later
// could never be read back, so that texture is refused before anything is written for it, and the
// update goes on; also when the data file grew past the limit after it was locked, by someone who
// ignored the lock. The data files are sparse: no gigabytes are written.
TEST(CacheUpdateTest, APayloadPastTheLastOffsetIsRefusedBeforeAnythingIsWritten) {
  const auto refusal = [](const TUpdateScene& scene, long long offset) {
    return "Data file \"" + scene.Data + "\" has no room for another payload: it would begin at " +
           "byte " + std::to_string(offset) +
           ", past the last offset a fragment can hold (2147483647); --cache-out=DIR writes a "
           "compact copy";
  };
  {
    SCOPED_TRACE("just below 2 GiB: one more payload fits, though it ends past 2 GiB");
    TempDir dir;
    const TUpdateScene scene(dir.Path());
    const long long start = (1LL << 31) - 8;
    ASSERT_EQ(::truncate(scene.Data.c_str(), start), 0);
    const std::vector<std::string> old = PayloadsOf(scene.Catalogue, scene.Data);
    const std::string top0 = Top(scene, 0, 400);
    const std::string top2 = Top(scene, 2, 402);
    TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
    const TFragment f0 = ReplaceWith(update, scene, 0, top0);
    EXPECT_EQ(f0.Offset, static_cast<std::uint32_t>(start));
    const long long grown = SizeOf(scene.Data);
    for (const std::size_t index : {1, 2}) {
      const cache::TReplaceResult r = Replace(update, scene, index, Top(scene, index, 401));
      EXPECT_EQ(r.Refusal, refusal(scene, grown));
      EXPECT_TRUE(update.Open());
    }
    EXPECT_EQ(SizeOf(scene.Data), grown);
    update.Commit();
    EXPECT_EQ(PayloadsOf(scene.Catalogue, scene.Data),
              (std::vector<std::string>{top0, old[1], old[2]}));
  }
  const struct {
    const char* label;
    long long size;
    bool afterTheLock;  // the data file grows to `size` once the update has locked it
  } cases[] = {
      {"at 2 GiB", 1LL << 31, false},
      {"past 4 GiB", (1LL << 32) + 5, false},
      {"grown to 2 GiB after the lock", 1LL << 31, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const TUpdateScene scene(dir.Path());
    const std::vector<std::string> old = PayloadsOf(scene.Catalogue, scene.Data);
    if (!c.afterTheLock) {
      ASSERT_EQ(::truncate(scene.Data.c_str(), c.size), 0);
    }
    TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
    if (c.afterTheLock) {
      ASSERT_EQ(::truncate(scene.Data.c_str(), c.size), 0);
    }
    const auto data = StampOf(scene.Data);
    const auto catalogue = StampOf(scene.Catalogue);
    const TWriteWatch watch(dir.Path());
    for (const std::size_t index : {0, 1}) {
      const cache::TReplaceResult r = Replace(update, scene, index, Top(scene, index, 403));
      EXPECT_EQ(r.Refusal, refusal(scene, c.size));
      EXPECT_EQ(r.Fragment.Offset, update.Textures()[index].Fragments[0].Offset);
      EXPECT_TRUE(update.Open()) << "the update goes on";
    }
    EXPECT_EQ(update.ReplacedCount(), 0u);
    update.Commit();
    // Grown behind the lock, the data file is only found full once opened for writing.
    EXPECT_TRUE(watch.SawNothing() || c.afterTheLock);
    EXPECT_TRUE(StampOf(scene.Data) == data);
    EXPECT_TRUE(StampOf(scene.Catalogue) == catalogue);
    EXPECT_EQ(dir.Listing(), "cat.rtc data.rtc");
    EXPECT_EQ(PayloadsOf(scene.Catalogue, scene.Data), old);
  }
}

// A full disk during the append or at the commit: the data file is back at its length, the
// catalogue untouched and no temporary file left, on tmpfs and on ext4.
class CacheUpdateFullDiskTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CacheUpdateFullDiskTest, LeavesTheCacheAsItWas) {
  const std::string kind = GetParam();
  const std::string missing = testing_support::TPrivateFileSystem::Missing(kind);
  if (!missing.empty()) GTEST_SKIP() << missing;
  for (const bool atCommit : {false, true}) {
    SCOPED_TRACE(atCommit ? "at the commit" : "during the append");
    TempDir dir;
    const std::string mount = dir / "fs";
    const testing_support::TPrivateFileSystem fileSystem(kind, mount, 8192);
    const TUpdateScene scene(mount, 512);  // "big": 128 KiB of blocks that hardly compress
    const std::string bigTop = Top(scene, 3, 500);
    const std::string smallTop = Top(scene, 0, 501);
    dir.Write("fs/spare", std::string(64 << 10, 's'));
    testing_support::FillUp(mount, "filler");
    ASSERT_EQ(::unlink((mount + "/spare").c_str()), 0);  // 64 KiB free: the copy fits, "big" not
    RaisedError e;
    {
      TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
      if (atCommit) {
        ReplaceWith(update, scene, 0, smallTop);
        testing_support::FillUp(mount, "filler");
        e = CaptureError([&] { update.Commit(); });
        EXPECT_EQ(SizeOf(scene.Data), static_cast<long long>(scene.OldData.size()))
            << "cut back at once";
      } else {
        e = CaptureError([&] { ReplaceWith(update, scene, 3, bigTop); });
        EXPECT_EQ(SizeOf(scene.Data), static_cast<long long>(scene.OldData.size()))
            << "cut back at once";
      }
    }
    EXPECT_TRUE(e.ClassName == "EWriteError" || e.ClassName == "EFOpenError") << e.ClassName;
    EXPECT_TRUE(testing_support::ReadFileBytes(scene.Data) == scene.OldData);
    EXPECT_TRUE(testing_support::ReadFileBytes(scene.Catalogue) == scene.OldCatalogue);
    EXPECT_TRUE(TemporariesIn(mount).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, CacheUpdateFullDiskTest, ::testing::Values("tmpfs", "ext4"));

TEST(CacheUpdateLockTest, ASecondUpdateOfTheSameCacheWaitsOrIsRefused) {
  TempDir dir;
  const TUpdateScene scene(dir.Path());
  const std::string inUse = "Cache file \"" + scene.Data + "\" is in use by another import";
  TCacheUpdateOptions refuse;
  refuse.Lock = output::TLockWait::Refuse;
  TCacheUpdateOptions elsewhere = refuse;
  elsewhere.OutDir = dir / "out";
  {
    TCacheUpdate first = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
    EXPECT_EQ(
        CaptureError([&] { TCacheUpdate::Begin(scene.Catalogue, scene.Data, refuse); }).Message,
        inUse);
    // A new cache written elsewhere from this one waits for the update in place too.
    EXPECT_EQ(
        CaptureError([&] { TCacheUpdate::Begin(scene.Catalogue, scene.Data, elsewhere); }).Message,
        inUse);
  }
  {
    TCacheUpdate reading = TCacheUpdate::Begin(scene.Catalogue, scene.Data, elsewhere);
    TCacheUpdate alsoReading = TCacheUpdate::Begin(scene.Catalogue, scene.Data, elsewhere);
    EXPECT_EQ(
        CaptureError([&] { TCacheUpdate::Begin(scene.Catalogue, scene.Data, refuse); }).Message,
        inUse);
  }
  TCacheUpdate::Begin(scene.Catalogue, scene.Data, refuse);
}

// Writing a new cache into a folder locks the folder, and the data file that stands there: a
// second new cache for the folder, or an update in place of the cache in it, is kept out (here
// refused; waited for by default, below).
TEST(CacheUpdateLockTest, ANewCacheGoesIntoAFolderOneAtATime) {
  TempDir dir;
  const TUpdateScene scene(dir.Path());
  TCacheUpdateOptions into;
  into.OutDir = dir / "shared";
  into.Lock = output::TLockWait::Refuse;
  const std::string inUse = " is in use by another import";
  {
    TCacheUpdate first = TCacheUpdate::Begin(scene.Catalogue, scene.Data, into);
    ReplaceWith(first, scene, 0, Top(scene, 0, 650));
    TCacheUpdate second = TCacheUpdate::Begin(scene.Catalogue, scene.Data, into);
    EXPECT_EQ(CaptureError([&] { ReplaceWith(second, scene, 1, Top(scene, 1, 651)); }).Message,
              "Cache file \"" + into.OutDir + "\"" + inUse);
    first.Commit();
  }
  TCacheUpdate inPlace = TCacheUpdate::Begin(into.OutDir + "/cat.rtc", into.OutDir + "/data.rtc");
  TCacheUpdate over = TCacheUpdate::Begin(scene.Catalogue, scene.Data, into);
  EXPECT_EQ(CaptureError([&] { over.Commit(); }).Message,
            "Cache file \"" + into.OutDir + "/data.rtc\"" + inUse);
}

// A reader of the cache in the folder (-l, -e: a shared lock on its data file) is waited for, as
// an update in place waits for one, and so is a second new cache for the folder (its lock): the
// new cache goes in once the other lets go.
TEST(CacheUpdateLockTest, ANewCacheWaitsForAReaderOfTheCacheInTheFolder) {
  TempDir dir;
  const TUpdateScene scene(dir.Path());
  const std::vector<std::string> old = PayloadsOf(scene.Catalogue, scene.Data);
  TCacheUpdateOptions into;
  into.OutDir = dir / "out";
  TCacheUpdate::Begin(scene.Catalogue, scene.Data, into).Commit();
  const struct {
    const char* Holder;
    std::string Path;
    int Operation;
  } holders[] = {
      {"a reader", into.OutDir + "/data.rtc", LOCK_SH},
      {"another new cache", into.OutDir, LOCK_EX},
  };
  for (std::size_t k = 0; k < std::size(holders); ++k) {
    SCOPED_TRACE(holders[k].Holder);
    const std::string released = dir / "released";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    TChildren children;
    const pid_t holder = children.Start([&] {
      const base::TFile held(::open(holders[k].Path.c_str(), O_RDONLY | O_CLOEXEC));
      char byte = 'x';
      if (::flock(held.Fd(), holders[k].Operation) != 0 || ::write(ready[1], &byte, 1) != 1) {
        ::_exit(10);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      testing_support::WriteFile(released, "");  // before the lock ends
    });
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const std::string top = Top(scene, k, 660 + static_cast<unsigned>(k));
    {
      TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data, into);
      const RaisedError e = CaptureError([&] {
        ReplaceWith(update, scene, k, top);
        update.Commit();
      });
      EXPECT_EQ(e.Message, "") << "the holder is waited for";
      EXPECT_TRUE(dir.Exists("released")) << "the new cache went in while the holder held it";
    }
    EXPECT_EQ(children.Wait(holder), 0);
    ::unlink(released.c_str());
    std::vector<std::string> expected = old;
    expected[k] = WithTop(old[k], top);
    EXPECT_TRUE(PayloadsOf(into.OutDir + "/cat.rtc", into.OutDir + "/data.rtc") == expected);
  }
}

// Two processes update the same cache at the same time, each one texture: the second waits for
// the first and reads the catalogue it wrote, so both changes are in the end.
TEST(CacheUpdateLockTest, TwoUpdatesAtOnceLoseNoChange) {
  TempDir dir;
  const TUpdateScene scene(dir.Path());
  const std::vector<std::string> old = PayloadsOf(scene.Catalogue, scene.Data);
  const std::string top0 = Top(scene, 0, 600);
  const std::string top1 = Top(scene, 1, 601);
  const cache::TNewPayload p0 = PayloadFor(scene.Catalogue, scene.Data, 0, top0);
  const cache::TNewPayload p1 = PayloadFor(scene.Catalogue, scene.Data, 1, top1);
  int ready[2], go[2], started[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(started), 0);
  TChildren children;
  char byte = 'x';
  const pid_t first = children.Start([&] {
    TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
    update.Replace(0, p0);
    if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(10);
    update.Commit();
  });
  ::close(ready[1]);  // a child that ends early ends the parent's reads too
  ::close(go[0]);
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const pid_t second = children.Start([&] {
    if (::write(started[1], &byte, 1) != 1) ::_exit(10);
    TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
    update.Replace(1, p1);
    update.Commit();
  });
  ::close(started[1]);
  ASSERT_EQ(::read(started[0], &byte, 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the second is in Begin by now
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  EXPECT_EQ(children.Wait(first), 0);
  EXPECT_EQ(children.Wait(second), 0);
  EXPECT_EQ(PayloadsOf(scene.Catalogue, scene.Data),
            (std::vector<std::string>{top0, WithTop(old[1], top1), old[2]}));
}

// Seen at the C library's calls: the copy of the original is complete and its name on the device
// before the data file grows, the payloads and the new catalogue are on the device before the
// rename, and the rename before the update ends. Beneath an output folder, the folders made for it
// and the removal of its old catalogue reach the device before anything is renamed into it.
TEST(CacheUpdateTest, SyncsEachFileBeforeTheRenameThatDependsOnIt) {
  using testing_support::TSyncEvent;
  // The first event from `from` on (the last with `last`) of `call` on the file, or with `name`.
  const auto find = [](const std::vector<TSyncEvent>& events, const std::string& call, dev_t dev,
                       ino_t ino, const std::string& name, bool last = false, int from = 0) {
    int found = -1;
    for (std::size_t k = static_cast<std::size_t>(std::max(from, 0)); k < events.size(); ++k) {
      const TSyncEvent& e = events[k];
      if (e.Call == call && (name.empty() ? e.Device == dev && e.Inode == ino : e.Name == name)) {
        found = static_cast<int>(k);
        if (!last) break;
      }
    }
    return found;
  };
  {
    SCOPED_TRACE("in place");
    TempDir dir;
    const TUpdateScene scene(dir.Path());
    const cache::TNewPayload p0 = PayloadFor(scene.Catalogue, scene.Data, 0, Top(scene, 0, 700));
    dev_t dataDev, folderDev;
    ino_t dataIno, folderIno;
    testing_support::IdentityOf(scene.Data, dataDev, dataIno);
    testing_support::IdentityOf(dir.Path(), folderDev, folderIno);
    std::vector<TSyncEvent> events;
    {
      TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
      const testing_support::TSyncTrace trace;
      update.Replace(0, p0);
      update.Commit();
      events = trace.Events();
    }
    const int link = find(events, "link", 0, 0, "cat.rtc.orig");
    const int rename = find(events, "rename", 0, 0, "cat.rtc");
    ASSERT_GE(link, 0);
    ASSERT_GE(rename, 0);
    const int origSync = find(events, "fsync", events[link].Device, events[link].Inode, "");
    const int origFolderSync = find(events, "fsync", folderDev, folderIno, "", false, link);
    const int firstWrite = find(events, "pwrite", dataDev, dataIno, "");
    const int lastWrite = find(events, "pwrite", dataDev, dataIno, "", true);
    const int dataSync = find(events, "fsync", dataDev, dataIno, "", true);
    const int catalogueSync =
        find(events, "fsync", events[rename].Device, events[rename].Inode, "", true);
    const int folderSync = find(events, "fsync", folderDev, folderIno, "", true);
    EXPECT_TRUE(origSync >= 0 && origSync < link) << "the copy is synced before it is linked";
    EXPECT_TRUE(firstWrite > link) << "the original is kept before the data file grows";
    EXPECT_TRUE(origFolderSync > link && origFolderSync < firstWrite)
        << "the name of the copy reaches the device before the data file grows";
    EXPECT_TRUE(dataSync > lastWrite && dataSync < rename) << "the payloads reach the device first";
    EXPECT_TRUE(catalogueSync >= 0 && catalogueSync < rename) << "the new catalogue is complete";
    EXPECT_TRUE(folderSync > rename) << "the rename reaches the device";
  }
  {
    SCOPED_TRACE("beneath an output folder that holds a cache already");
    TempDir dir;
    const TUpdateScene scene(dir.Path());
    const cache::TNewPayload p0 = PayloadFor(scene.Catalogue, scene.Data, 0, Top(scene, 0, 701));
    TCacheUpdateOptions options;
    options.OutDir = dir / "out";
    std::vector<TSyncEvent> events;
    TCacheUpdate::Begin(scene.Catalogue, scene.Data, options).Commit();
    {
      TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data, options);
      const testing_support::TSyncTrace trace;
      update.Replace(0, p0);
      update.Commit();
      events = trace.Events();
    }
    dev_t folderDev;
    ino_t folderIno;
    testing_support::IdentityOf(dir / "out", folderDev, folderIno);
    const int oldCatalogue = find(events, "unlink", 0, 0, "cat.rtc");
    const int dataRename = find(events, "rename", 0, 0, "data.rtc");
    const int catalogueRename = find(events, "rename", 0, 0, "cat.rtc");
    ASSERT_GE(dataRename, 0);
    ASSERT_GE(catalogueRename, 0);
    const int dataSync =
        find(events, "fsync", events[dataRename].Device, events[dataRename].Inode, "", true);
    const int catalogueSync = find(events, "fsync", events[catalogueRename].Device,
                                   events[catalogueRename].Inode, "", true);
    const int removalSync = find(events, "fsync", folderDev, folderIno, "", false, oldCatalogue);
    EXPECT_TRUE(dataSync >= 0 && dataSync < dataRename);
    EXPECT_TRUE(catalogueSync >= 0 && catalogueSync < catalogueRename);
    EXPECT_TRUE(oldCatalogue >= 0 && oldCatalogue < dataRename)
        << "the folder's old catalogue never names the new data file";
    EXPECT_TRUE(removalSync > oldCatalogue && removalSync < dataRename)
        << "the removal reaches the device before the new data file takes its place";
    EXPECT_LT(dataRename, catalogueRename) << "the catalogue never names a data file not there";
    EXPECT_GT(find(events, "fsync", folderDev, folderIno, "", true), catalogueRename);
  }
  {
    SCOPED_TRACE("beneath folders the update makes");
    TempDir dir;
    const TUpdateScene scene(dir.Path());
    TCacheUpdateOptions options;
    options.OutDir = dir / "made/deeper";
    std::vector<TSyncEvent> events;
    {
      TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data, options);
      const testing_support::TSyncTrace trace;
      ReplaceWith(update, scene, 0, Top(scene, 0, 702));
      update.Commit();
      events = trace.Events();
    }
    const int dataRename = find(events, "rename", 0, 0, "data.rtc");
    ASSERT_GE(dataRename, 0);
    for (const char* made : {"made", "deeper"}) {
      SCOPED_TRACE(made);
      const int mkdir = find(events, "mkdir", 0, 0, made);
      ASSERT_GE(mkdir, 0);
      const int holderSync =
          find(events, "fsync", events[mkdir].Device, events[mkdir].Inode, "", false, mkdir);
      EXPECT_TRUE(holderSync > mkdir && holderSync < dataRename)
          << "the new folder's name reaches the device before anything is renamed into it";
    }
    EXPECT_EQ(PayloadsOf(dir / "made/deeper/cat.rtc", dir / "made/deeper/data.rtc").size(), 3u);
  }
}

// ---- a dry update --------------------------------------------------------------------------

std::string Described(const TFragment& f) {
  return std::to_string(f.Offset) + "+" + std::to_string(f.PackedSize) + "/" +
         std::to_string(f.UnpackedSize);
}

// What an update made of each payload and what its commit left in Textures().
struct TDecisions {
  std::vector<std::string> Results;    // the fragment, a new original; or the refusal
  std::vector<std::string> Committed;  // every fragment of every texture
  bool operator==(const TDecisions& o) const {
    return Results == o.Results && Committed == o.Committed;
  }
};

TDecisions Decide(const TUpdateScene& scene, const TCacheUpdateOptions& options,
                  const std::vector<std::pair<std::size_t, cache::TNewPayload>>& payloads) {
  TDecisions d;
  TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data, options);
  for (const auto& [index, payload] : payloads) {
    const cache::TReplaceResult r = update.Replace(index, payload);
    std::string result = r.Refused() ? r.Refusal : Described(r.Fragment);
    if (r.TookOriginal) result += " took the original " + std::to_string(int(update.NewOriginal()));
    d.Results.push_back(result);
  }
  update.Commit();
  for (const cache::TTexture& texture : update.Textures()) {
    std::string fragments;
    for (std::size_t k = 0; k < texture.Fragments.size(); ++k) {
      fragments += Described(texture.Fragments[k]) + " ";
    }
    d.Committed.push_back(fragments);
  }
  return d;
}

// A dry update decides what the update does, round after round (the first change, payloads into
// free space, a game update taken as the original, a data file without room), in place and beneath
// an output folder, and writes nothing: no call the sync trace sees, no byte and no time of any
// file changed, nothing made, nothing opened for writing; on tmpfs and on ext4.
class CacheUpdateDryTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CacheUpdateDryTest, DecidesWhatTheUpdateDoesAndWritesNothing) {
  const std::string kind = GetParam();
  const std::string missing = testing_support::TPrivateFileSystem::Missing(kind);
  if (!missing.empty()) GTEST_SKIP() << missing;
  const TempDir mountPoint;
  const testing_support::TPrivateFileSystem fileSystem(kind, mountPoint / "fs", 8192);
  for (const bool beneath : {false, true}) {
    SCOPED_TRACE(beneath ? "beneath an output folder" : "in place");
    const std::string dir = mountPoint / ("fs/" + std::string(beneath ? "beneath" : "in-place"));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/game").c_str(), 0755), 0);
    const TUpdateScene scene(dir + "/game");
    TCacheUpdateOptions options;
    if (beneath) options.OutDir = dir + "/out/new";
    TCacheUpdateOptions dryOptions = options;
    dryOptions.Dry = true;
    bool intoFreeSpace = false;
    for (unsigned round = 0; round < 7; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      if (round == 4) {
        // The game's updater puts other files in place.
        ASSERT_EQ(::mkdir((dir + "/patch").c_str(), 0755), 0);
        const TUpdateScene update(dir + "/patch", 8);
        ASSERT_EQ(::rename(update.Data.c_str(), scene.Data.c_str()), 0);
        ASSERT_EQ(::rename(update.Catalogue.c_str(), scene.Catalogue.c_str()), 0);
      }
      if (round == 6) {
        ASSERT_EQ(::truncate(scene.Data.c_str(), 1LL << 31), 0);
      }
      std::vector<std::pair<std::size_t, cache::TNewPayload>> payloads;
      for (const std::size_t index : {std::size_t{round % 2}, std::size_t{2}}) {
        payloads.emplace_back(index, PayloadFor(scene.Catalogue, scene.Data, index,
                                                Top(scene, index, 900 + round * 3 + index)));
      }
      const long long dataSize = SizeOf(scene.Data);
      const std::vector<std::string> before = testing_support::SnapshotOf(dir);
      TDecisions dry;
      {
        testing_support::TSyncTrace trace;
        const TWriteWatch watch(scene.Folder);
        dry = Decide(scene, dryOptions, payloads);
        EXPECT_TRUE(trace.Events().empty());
        EXPECT_TRUE(watch.SawNothing());
      }
      EXPECT_EQ(testing_support::SnapshotOf(dir), before);
      const TDecisions real = Decide(scene, options, payloads);
      EXPECT_EQ(dry.Results, real.Results);
      EXPECT_EQ(dry.Committed, real.Committed);
      for (const std::string& result : real.Results) {
        if (std::isdigit(static_cast<unsigned char>(result[0]))) {
          intoFreeSpace = intoFreeSpace || std::stoll(result) < dataSize;
        }
      }
      if (!beneath && round == 4) {
        EXPECT_NE(real.Results[0].find("took the original"), std::string::npos);
      }
      if (!beneath && round == 6) {
        EXPECT_NE(real.Results[0].find("no room"), std::string::npos);
      }
    }
    EXPECT_TRUE(intoFreeSpace || beneath) << "no round reused free space";
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, CacheUpdateDryTest, ::testing::Values("tmpfs", "ext4"));

// A folder sync that fails after the rename cannot undo it: the commit raises nothing and tells
// of the failure in its result, and the new catalogue stays live with the bytes it names, in place
// and beneath an output folder.
TEST(CacheUpdateTest, AFolderSyncThatFailsAfterTheRenameIsInTheResult) {
  for (const bool beneath : {false, true}) {
    SCOPED_TRACE(beneath ? "beneath an output folder" : "in place");
    TempDir dir;
    const TUpdateScene scene(dir.Path());
    const std::vector<std::string> old = PayloadsOf(scene.Catalogue, scene.Data);
    const std::string top = Top(scene, 1, 750);
    TCacheUpdateOptions options;
    const std::string folder = beneath ? dir / "out" : dir.Path();
    if (beneath) {
      options.OutDir = folder;
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }
    dev_t device;
    ino_t inode;
    testing_support::IdentityOf(folder, device, inode);
    cache::TCommitResult committed;
    {
      TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data, options);
      ReplaceWith(update, scene, 1, top);
      testing_support::TSyncTrace trace;
      trace.Fail("fsync", device, inode, EIO, "rename cat.rtc");
      committed = update.Commit();
      EXPECT_FALSE(update.Open());
    }
    EXPECT_EQ(committed.FolderSyncError, EIO);
    EXPECT_EQ(committed.Catalogue, beneath ? folder + "/cat.rtc" : scene.Catalogue);
    EXPECT_EQ(PayloadsOf(folder + "/cat.rtc", folder + "/data.rtc"),
              (std::vector<std::string>{old[0], WithTop(old[1], top), old[2]}));
    EXPECT_TRUE(TemporariesIn(folder).empty());
  }
}

// The import's report of the two outcomes that leave no uncaught error, run through cli::Run in a
// child of this process, where the sync trace sees its calls: a texture the data file has no room
// for is refused and the import goes on; a folder sync that fails after the rename is reported
// after the counts, the new catalogue live, with status 1.
TEST(CacheUpdateImportTest, ReportsANoRoomRefusalAndAnUnsyncedCatalogue) {
  TempDir dir;
  const TUpdateScene scene(dir.Path());
  const std::vector<std::string> old = PayloadsOf(scene.Catalogue, scene.Data);
  ASSERT_EQ(::mkdir((dir / "images").c_str(), 0755), 0);
  image::TRaster raster(8, 8, 8, 8);
  for (std::size_t y = 0; y < 8; ++y) {
    for (std::size_t x = 0; x < 8; ++x) {
      raster.Row(y)[x] = {static_cast<std::uint8_t>(x * 32), static_cast<std::uint8_t>(y * 32), 200,
                          255};
    }
  }
  {
    base::TFile image(
        ::open((dir / "images/plain.tga").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    image::WriteTga(image, raster);
  }
  const std::vector<std::string> arguments = {"--import=images", "-h", "cat.rtc", "-d", "data.rtc"};
  {
    SCOPED_TRACE("no room");
    ASSERT_EQ(::truncate(scene.Data.c_str(), 1LL << 31), 0);
    const testing_support::ToolResult r = testing_support::RunInChild(arguments, dir.Path());
    EXPECT_EQ(r.Status, 1);
    const std::string noRoom =
        "Data file \"data.rtc\" has no room for another payload: it would begin at byte "
        "2147483648, past the last offset a fragment can hold (2147483647); --cache-out=DIR "
        "writes a compact copy\r\n";
    EXPECT_EQ(r.Out,
              "Refused(plain): " + noRoom + "Imported: 0 replaced, 0 unchanged, 1 refused\r\n");
    EXPECT_EQ(r.Err, "Error while importing(plain): " + noRoom);
    EXPECT_TRUE(dir.Read("cat.rtc") == scene.OldCatalogue);
    EXPECT_EQ(SizeOf(scene.Data), 1LL << 31);
  }
  {
    SCOPED_TRACE("the folder sync after the rename fails");
    scene.Reset();
    dev_t device;
    ino_t inode;
    testing_support::IdentityOf(dir.Path(), device, inode);
    testing_support::ToolResult r;
    {
      testing_support::TSyncTrace trace;  // the child inherits it
      trace.Fail("fsync", device, inode, EIO, "rename cat.rtc");
      r = testing_support::RunInChild(arguments, dir.Path());
    }
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out.rfind("Replaced(plain): PSNR ", 0), 0u) << r.Out;
    const std::string counts = "\r\nImported: 1 replaced, 0 unchanged, 0 refused\r\n";
    EXPECT_EQ(r.Out.find(counts), r.Out.size() - counts.size()) << r.Out;
    EXPECT_EQ(r.Err,
              "Error while importing: the new catalogue \"cat.rtc\" is in place but could not be "
              "synced to the device: " +
                  std::string(std::strerror(EIO)) + "\r\n");
    const std::vector<std::string> now = PayloadsOf(scene.Catalogue, scene.Data);
    ASSERT_EQ(now.size(), old.size());
    EXPECT_NE(now[0], old[0]) << "the new catalogue is live";
    EXPECT_EQ(now[1], old[1]);
    EXPECT_TRUE(dir.Read("cat.rtc.orig") == scene.OldCatalogue);
  }
}

// The update in place of every texture of a scene, and what it leaves when run to its end.
struct TWholeUpdate {
  explicit TWholeUpdate(const TUpdateScene& scene) : Scene(scene) {
    Old = PayloadsOf(scene.Catalogue, scene.Data);
    for (std::size_t k = 0; k < Old.size(); ++k) {
      const std::string top = Top(scene, k, 800 + static_cast<unsigned>(k));
      Payloads.push_back(PayloadFor(scene.Catalogue, scene.Data, k, top));
      Expected.push_back(WithTop(Old[k], top));
    }
  }
  void Run() const {
    TCacheUpdate update = TCacheUpdate::Begin(Scene.Catalogue, Scene.Data);
    for (std::size_t k = 0; k < Payloads.size(); ++k) update.Replace(k, Payloads[k]);
    update.Commit();
  }
  // Notes the files a run to the end left.
  void NoteTheEnd() {
    NewCatalogue = testing_support::ReadFileBytes(Scene.Catalogue);
    NewData = testing_support::ReadFileBytes(Scene.Data);
  }
  // What a run ended by `signal`, with wait status `status`, may leave: the catalogue old or new,
  // each texture old or new, the copy of the original complete; after an interrupt an old
  // catalogue goes with a data file cut back, and no temporary file is left. Returns whether the
  // catalogue is the new one.
  bool ExpectOldOrNew(int signal, int status) const {
    const std::string catalogue = testing_support::ReadFileBytes(Scene.Catalogue);
    const std::string data = testing_support::ReadFileBytes(Scene.Data);
    const bool isNew = catalogue == NewCatalogue;
    EXPECT_TRUE(isNew || catalogue == Scene.OldCatalogue) << "a catalogue neither old nor new";
    EXPECT_EQ(PayloadsOf(Scene.Catalogue, Scene.Data), isNew ? Expected : Old);
    if (StampOf(Scene.Catalogue + ".orig").Exists) {
      EXPECT_TRUE(testing_support::ReadFileBytes(Scene.Catalogue + ".orig") == Scene.OldCatalogue);
    }
    if (isNew) {
      EXPECT_TRUE(data == NewData);
    } else if (signal != SIGKILL && WIFSIGNALED(status)) {
      // An interrupt between the disarming and the rename waits for the rename.
      EXPECT_TRUE(data == Scene.OldData) << "cut back by the clean-up";
    } else {
      EXPECT_TRUE(data.substr(0, Scene.OldData.size()) == Scene.OldData);
    }
    if (signal != SIGKILL) {
      EXPECT_TRUE(TemporariesIn(Scene.Folder).empty());
    }
    return isNew;
  }

  const TUpdateScene& Scene;
  std::vector<std::string> Old;
  std::vector<cache::TNewPayload> Payloads;
  std::vector<std::string> Expected;
  std::string NewCatalogue;
  std::string NewData;
};

// Killed at random moments, by SIGKILL (nothing cleans up) or by one of the interrupt signals (the
// clean-up runs), and stopped at each call the sync trace sees, in turn: the catalogue is always
// the old or the new one, each texture reads as old or new, and after an interrupt an old
// catalogue goes with a data file cut back and no temporary file is left. In the temporary folder
// and on ext4.
class CacheUpdateKillTest : public testing_support::TOnEachFileSystem {};

TEST_P(CacheUpdateKillTest, KilledAtAnyMomentTheCacheReadsAndEachTextureIsOldOrNew) {
  const TUpdateScene scene(Folder(), 64);
  TWholeUpdate whole(scene);
  TChildren children;
  const auto start = [&] {
    return children.Start([&] {
      output::InstallInterruptCleanup();
      whole.Run();
    });
  };
  // One run to its end gives the new files and how long a run takes.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(children.Wait(start()), 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  whole.NoteTheEnd();
  ASSERT_EQ(PayloadsOf(scene.Catalogue, scene.Data), whole.Expected);

  std::mt19937 random(1234);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  int before = 0, after = 0;
  for (int round = 0; round < 60; ++round) {
    const int signal = round % 2 == 0 ? SIGKILL : Interrupt(static_cast<std::size_t>(round / 2));
    SCOPED_TRACE(std::to_string(round) + " " + strsignal(signal));
    scene.Reset();
    const pid_t pid = start();
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (span + 1)));
    ::kill(pid, signal);
    const int status = children.Wait(pid);
    ++(whole.ExpectOldOrNew(signal, status) ? after : before);
  }
  RecordProperty("KilledBeforeTheRename", before);
  RecordProperty("KilledAfterIt", after);
}

// Deterministic and exhaustive: the child ends itself at the k-th call the sync trace sees, before
// that call is made, for every k of a whole run (and once past its end), by SIGKILL and by an
// interrupt signal.
TEST_P(CacheUpdateKillTest, EndedAtEachTracedCallTheCacheReadsAndEachTextureIsOldOrNew) {
  const TUpdateScene scene(Folder(), 64);
  TWholeUpdate whole(scene);
  std::size_t events = 0;
  {
    const testing_support::TSyncTrace trace;
    whole.Run();
    events = trace.Events().size();
  }
  whole.NoteTheEnd();
  ASSERT_EQ(PayloadsOf(scene.Catalogue, scene.Data), whole.Expected);
  ASSERT_GT(events, 0u);

  TChildren children;
  int before = 0, after = 0;
  for (std::size_t k = 0; k <= events; ++k) {
    for (const int signal : {SIGKILL, Interrupt(k)}) {
      SCOPED_TRACE("event " + std::to_string(k) + " of " + std::to_string(events) + ", " +
                   strsignal(signal));
      scene.Reset();
      const int status = children.Wait(children.Start([&] {
        output::InstallInterruptCleanup();
        testing_support::TSyncTrace trace;
        trace.EndAt(k, signal);
        whole.Run();
      }));
      if (k < events) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
      ++(whole.ExpectOldOrNew(signal, status) ? after : before);
    }
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
  RecordProperty("EndedBeforeTheRename", before);
  RecordProperty("EndedAfterIt", after);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, CacheUpdateKillTest,
                         ::testing::Values("temporary folder", "ext4"));

// The compact cache beneath a folder: the catalogue of `scene` with every fragment moved, the new
// first fragment `f` of texture `replaced` included, and a data file that holds every fragment's
// bytes in catalogue order and nothing else (the scene's lead bytes dropped).
void ExpectCompact(const std::string& catalogue, const std::string& data, const TUpdateScene& scene,
                   std::size_t replaced, const TFragment& f) {
  std::vector<cache::TTexture> before, after;
  cache::TNameStore beforeNames, afterNames;
  cache::ReadCatalogue(scene.Catalogue, before, beforeNames);
  cache::ReadCatalogue(catalogue, after, afterNames);
  ASSERT_EQ(after.size(), before.size());
  const std::string written = testing_support::ReadFileBytes(data);
  std::string expected;
  for (std::size_t k = 0; k < before.size(); ++k) {
    ASSERT_EQ(after[k].Fragments.size(), before[k].Fragments.size());
    EXPECT_EQ(after[k].Name, before[k].Name);
    for (std::size_t j = 0; j < before[k].Fragments.size(); ++j) {
      const TFragment& a = after[k].Fragments[j];
      const TFragment& b = k == replaced && j == 0 ? f : before[k].Fragments[j];
      EXPECT_EQ(a.Offset, expected.size()) << "in catalogue order, nothing between";
      EXPECT_EQ(a.PackedSize, b.PackedSize);
      EXPECT_EQ(a.UnpackedSize, b.UnpackedSize);
      if (k == replaced && j == 0) {
        expected += written.substr(a.Offset, a.PackedSize + 2u);
      } else {
        expected += scene.OldData.substr(b.Offset, b.PackedSize + 2u);
      }
    }
  }
  EXPECT_TRUE(written == expected) << written.size() << " bytes, not " << expected.size();
  EXPECT_TRUE(testing_support::ReadFileBytes(catalogue).substr(cache::CatalogueSize(after)) ==
              "TAIL-BYTES");
}

// A new cache beneath an output folder: the originals are only read, the folder gets both files
// under their own names, made from the original cache each time, whichever way the data file is
// copied and on whichever file system.
class CacheOutTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CacheOutTest, WritesANewCacheBeneathTheFolderAndLeavesTheOriginals) {
  const std::string where = GetParam();
  const std::string missing = testing_support::TPrivateFileSystem::Missing(where);
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  const testing_support::TPrivateFileSystem fileSystem(where, dir / where, 8192);
  std::string source = dir.Path();
  std::string outDir = dir / "out/new";
  if (where == "tmpfs") outDir = dir / "tmpfs/out";  // across file systems: read and write
  if (where == "ext4") {
    source = dir / "ext4/cache";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    outDir = dir / "ext4/out";
  }
  output::ForceReadWriteCopy(where == "read and write");
  const TUpdateScene scene(source);
  const std::vector<std::string> old = PayloadsOf(scene.Catalogue, scene.Data);
  const auto catalogue = StampOf(scene.Catalogue);
  const auto data = StampOf(scene.Data);
  TCacheUpdateOptions options;
  options.OutDir = outDir;
  for (std::size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string top = Top(scene, round, 900 + static_cast<unsigned>(round));
    TFragment f;
    {
      TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data, options);
      f = ReplaceWith(update, scene, round, top);
      EXPECT_FALSE(update.MadeOriginal());
      update.Commit();
    }
    std::vector<std::string> expected = old;
    expected[round] = WithTop(old[round], top);
    EXPECT_EQ(PayloadsOf(outDir + "/cat.rtc", outDir + "/data.rtc"), expected);
    ExpectCompact(outDir + "/cat.rtc", outDir + "/data.rtc", scene, round, f);
    EXPECT_EQ(NamesIn(outDir), "cat.rtc data.rtc");
  }
  output::ForceReadWriteCopy(false);
  EXPECT_EQ(PayloadsOf(scene.Catalogue, scene.Data), old);
  EXPECT_TRUE(StampOf(scene.Catalogue) == catalogue);
  EXPECT_TRUE(StampOf(scene.Data) == data);
  EXPECT_FALSE(StampOf(scene.Catalogue + ".orig").Exists);
  EXPECT_TRUE(TemporariesIn(outDir).empty());
  EXPECT_TRUE(TemporariesIn(source).empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, CacheOutTest,
                         ::testing::Values("one file system", "read and write", "tmpfs", "ext4"));

// The compact copy holds a fragment that two textures name once, both naming it there; bytes no
// fragment names are dropped; beneath a folder, textures are replaced in catalogue order.
TEST(CacheOutTest, AFragmentNamedTwiceIsCopiedOnceAndTexturesGoInOrder) {
  TempDir dir;
  testing_support::TDataFileBuilder data;
  data.AddBytes("unnamed lead");
  const testing_support::TFragmentRecord shared = data.AddPayload(RandomBytes(32, 1));
  data.AddBytes("unnamed gap");
  const testing_support::TFragmentRecord own = data.AddPayload(RandomBytes(32, 2));
  const std::vector<testing_support::TFixtureTexture> textures = {
      testing_support::Listed("one", testing_support::FormatDXT1, 8, 8, {shared}),
      testing_support::Listed("two", testing_support::FormatDXT1, 8, 8, {own}),
      testing_support::Listed("again", testing_support::FormatDXT1, 8, 8, {shared}),
  };
  testing_support::TDataFileBuilder unused;
  const std::string catalogue = dir.Write("cat.rtc", EncodeCatalogue(textures, unused));
  const std::string source = dir.Write("data.rtc", data.Bytes());
  const std::vector<std::string> old = PayloadsOf(catalogue, source);
  TCacheUpdateOptions options;
  options.OutDir = dir / "out";
  {
    TCacheUpdate update = TCacheUpdate::Begin(catalogue, source, options);
    update.Commit();
  }
  EXPECT_EQ(PayloadsOf(dir / "out/cat.rtc", dir / "out/data.rtc"), old);
  EXPECT_EQ(SizeOf(dir / "out/data.rtc"), shared.PackedSize + 2LL + own.PackedSize + 2LL);
  {
    TCacheUpdate update = TCacheUpdate::Begin(catalogue, source, options);
    const cache::TNewPayload p1 = PayloadFor(catalogue, source, 1, RandomBytes(32, 3));
    const cache::TNewPayload p0 = PayloadFor(catalogue, source, 0, RandomBytes(32, 4));
    EXPECT_FALSE(update.Replace(1, p1).Refused());
    EXPECT_EQ(CaptureError([&] { update.Replace(0, p0); }).ClassName, "ERangeError");
    EXPECT_FALSE(update.Open());
  }
  EXPECT_EQ(PayloadsOf(dir / "out/cat.rtc", dir / "out/data.rtc"), old) << "as the first left it";
}

// A fragment that the source data file cuts short (it runs past its end) fails in the compact copy
// as it did, wherever the cut falls (its checksum, its middle, its header, all of it), and reads
// no other texture's bytes in place of what is missing; the others export as before.
TEST(CacheOutTest, AFragmentTheDataFileCutsShortFailsAsItDid) {
  for (const std::uint64_t missing : {1, 4, 20, 42, 50}) {
    SCOPED_TRACE(std::to_string(missing) + " bytes missing");
    TempDir dir;
    testing_support::TDataFileBuilder data;
    const testing_support::TFragmentRecord one = data.AddPayload(RandomBytes(32, 1));
    const testing_support::TFragmentRecord two = data.AddPayload(RandomBytes(32, 2));
    data.AddBytes(std::string(10, 'g'));
    const testing_support::TFragmentRecord cut = data.AddPayload(RandomBytes(32, 3));
    ASSERT_EQ(cut.PackedSize + 2u, 43u);
    const std::vector<testing_support::TFixtureTexture> textures = {
        testing_support::Listed("cut", testing_support::FormatDXT1, 8, 8, {cut}),
        testing_support::Listed("one", testing_support::FormatDXT1, 8, 8, {one}),
        testing_support::Listed("two", testing_support::FormatDXT1, 8, 8, {two}),
    };
    testing_support::TDataFileBuilder unused;
    const std::string catalogue = dir.Write("cat.rtc", EncodeCatalogue(textures, unused));
    const std::string source =
        dir.Write("data.rtc", data.Bytes().substr(0, data.Bytes().size() - missing));
    std::vector<std::string> expected = PayloadsOf(catalogue, source);
    ASSERT_EQ(expected[0].rfind("EReadError", 0), 0u) << expected[0];
    TCacheUpdateOptions options;
    options.OutDir = dir / "out";
    for (const bool replacing : {false, true}) {
      TCacheUpdate update = TCacheUpdate::Begin(catalogue, source, options);
      if (replacing) {
        const std::string top = RandomBytes(32, 4);
        EXPECT_FALSE(update.Replace(2, PayloadFor(catalogue, source, 2, top)).Refused());
        expected[2] = top;
      }
      update.Commit();
      EXPECT_EQ(PayloadsOf(dir / "out/cat.rtc", dir / "out/data.rtc"), expected);
    }
  }
}

TEST(CacheOutTest, RefusesToWriteOverTheCacheItReadsAndReplacesWhatIsPlantedThere) {
  TempDir dir;
  const TUpdateScene scene(dir.Path());
  const std::vector<std::string> old = PayloadsOf(scene.Catalogue, scene.Data);
  const std::string top = Top(scene, 0, 1000);
  {
    SCOPED_TRACE("the cache's own folder");
    TCacheUpdateOptions options;
    options.OutDir = dir.Path() + "/.";
    TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data, options);
    const RaisedError e = CaptureError([&] { ReplaceWith(update, scene, 0, top); });
    EXPECT_EQ(e.ClassName, "EFOpenError");
    EXPECT_EQ(e.Message, "Unable to open file \"" + options.OutDir + "/cat.rtc\"");
  }
  {
    SCOPED_TRACE("a hard link to the data file");
    ASSERT_EQ(::mkdir((dir / "linked").c_str(), 0755), 0);
    ASSERT_EQ(::link(scene.Data.c_str(), (dir / "linked/data.rtc").c_str()), 0);
    TCacheUpdateOptions options;
    options.OutDir = dir / "linked";
    TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data, options);
    EXPECT_EQ(CaptureError([&] { update.Commit(); }).ClassName, "EFOpenError");
  }
  EXPECT_TRUE(dir.Read("cat.rtc") == scene.OldCatalogue);
  EXPECT_TRUE(dir.Read("data.rtc") == scene.OldData);
  EXPECT_TRUE(TemporariesIn(dir.Path()).empty());
  {
    SCOPED_TRACE("symlinks planted in the folder");
    dir.Write("victim", "keep me");
    ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../victim", (dir / "out/data.rtc").c_str()), 0);
    ASSERT_EQ(::symlink("../victim", (dir / "out/cat.rtc").c_str()), 0);
    TCacheUpdateOptions options;
    options.OutDir = dir / "out";
    TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data, options);
    ReplaceWith(update, scene, 0, top);
    update.Commit();
    EXPECT_EQ(dir.Read("victim"), "keep me");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "out/data.rtc").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(PayloadsOf(dir / "out/cat.rtc", dir / "out/data.rtc"),
              (std::vector<std::string>{top, old[1], old[2]}));
  }
  {
    SCOPED_TRACE("one name for both files");
    ASSERT_EQ(::mkdir((dir / "other").c_str(), 0755), 0);
    const std::string data = dir / "other/cat.rtc";
    testing_support::WriteFile(data, scene.OldData);
    TCacheUpdateOptions options;
    options.OutDir = dir / "both";
    const RaisedError e =
        CaptureError([&] { TCacheUpdate::Begin(scene.Catalogue, data, options); });
    EXPECT_EQ(e.ClassName, "EFOpenError");
    EXPECT_FALSE(dir.Exists("both"));
  }
}

}  // namespace
