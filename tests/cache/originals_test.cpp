// The undo and the reuse of free space: RestoreOriginals after imports and game updates, the
// record beside CATALOGUE.orig, payloads in free space within a bound, one round of grace for a
// reader of the previous catalogue, and runs stopped at every traced call.

#include "cache/originals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache_update.h"
#include "cache/catalogue.h"
#include "output/interrupts.h"
#include "output/original_record.h"
#include "support/cache_writer.h"
#include "support/capture_error.h"
#include "support/children.h"
#include "support/each_file_system.h"
#include "support/private_tmpfs.h"
#include "support/sync_trace.h"
#include "support/temp_dir.h"
#include "support/update_scene.h"

// Run once at the next copy_file_range, before it copies: a test's step between the check of a
// file and its copy.
std::atomic<void (*)(int from)> gBeforeCopy{nullptr};

// The test binary's copy_file_range: the C library's, after gBeforeCopy.
extern "C" ssize_t copy_file_range(int from, loff_t* fromOffset, int to, loff_t* toOffset,
                                   size_t length, unsigned int flags) {
  if (void (*step)(int) = gBeforeCopy.exchange(nullptr)) step(from);
  return ::syscall(SYS_copy_file_range, from, fromOffset, to, toOffset, length, flags);
}

namespace {

using cache::TCacheUpdate;
using cache::TRestoreOutcome;
using testing_support::PayloadFor;
using testing_support::PayloadsOf;
using testing_support::RandomBytes;
using testing_support::ReadFileBytes;
using testing_support::StampOf;
using testing_support::TChildren;
using testing_support::TempDir;
using testing_support::TemporariesIn;
using testing_support::TUpdateScene;

std::string Top(const TUpdateScene& scene, std::size_t index, unsigned seed) {
  return RandomBytes(testing_support::TopLevelSize(scene.Catalogue, index), seed);
}

// One import in place that gives each texture of `indices` a new top level (seeds from `seed`);
// returns the payloads the cache exports afterwards.
std::vector<std::string> ImportRound(const TUpdateScene& scene,
                                     const std::vector<std::size_t>& indices, unsigned seed) {
  std::vector<cache::TNewPayload> payloads;
  for (const std::size_t k : indices) {
    payloads.push_back(PayloadFor(scene.Catalogue, scene.Data, k, Top(scene, k, seed + k)));
  }
  TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
  for (std::size_t j = 0; j < indices.size(); ++j) {
    const cache::TReplaceResult r = update.Replace(indices[j], payloads[j]);
    EXPECT_FALSE(r.Refused()) << r.Refusal;
  }
  update.Commit();
  return PayloadsOf(scene.Catalogue, scene.Data);
}

std::vector<std::size_t> AllOf(const TUpdateScene& scene) {
  std::vector<std::size_t> all(PayloadsOf(scene.Catalogue, scene.Data).size());
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
  return all;
}

long long SizeOf(const std::string& path) { return StampOf(path).Size; }

// The bytes the first fragments of `catalogue` take: the live payloads.
long long LiveBytes(const std::string& catalogue) {
  std::vector<cache::TTexture> textures;
  cache::TNameStore names;
  cache::ReadCatalogue(catalogue, textures, names);
  long long live = 0;
  for (const cache::TTexture& t : textures) live += t.Fragments[0].PackedSize + 2LL;
  return live;
}

// The cache is the game's original, byte for byte, and nothing of the tool's is left beside it.
void ExpectOriginal(const TUpdateScene& scene, const std::string& catalogue,
                    const std::string& data, bool temporariesAllowed = false) {
  EXPECT_TRUE(ReadFileBytes(scene.Catalogue) == catalogue) << "the catalogue is not the original";
  EXPECT_TRUE(ReadFileBytes(scene.Data) == data) << "the data file is not the original";
  for (const char* beside : {".orig", ".orig.record"}) {
    EXPECT_FALSE(StampOf(scene.Catalogue + beside).Exists) << beside;
  }
  if (!temporariesAllowed) {
    EXPECT_TRUE(TemporariesIn(scene.Folder).empty());
  }
}

// A reader that loaded `catalogue` (its bytes) finds each payload it names as it was, or cut away
// at the end of the data file: never other bytes.
void ExpectIntactOrCut(const TUpdateScene& scene, const std::string& catalogue,
                       const std::vector<std::string>& payloads) {
  testing_support::WriteFile(scene.Folder + "/loaded.rtc", catalogue);
  const std::vector<std::string> now = PayloadsOf(scene.Folder + "/loaded.rtc", scene.Data);
  ASSERT_EQ(now.size(), payloads.size());
  for (std::size_t k = 0; k < now.size(); ++k) {
    EXPECT_TRUE(now[k] == payloads[k] || now[k] == "EReadError: Stream read error")
        << "texture " << k << " was written over: " << now[k].substr(0, 60);
  }
  ::unlink((scene.Folder + "/loaded.rtc").c_str());
}

// The files of a cache and their times, to put back as they were (same data file, same inode).
struct TSnapshot {
  explicit TSnapshot(const TUpdateScene& scene) : Scene(scene) {
    for (const std::string& path : Paths()) Bytes.push_back(ReadFileBytes(path));
    struct stat st {};
    ::stat(scene.Data.c_str(), &st);
    DataTimes[0] = st.st_atim;
    DataTimes[1] = st.st_mtim;
  }
  std::vector<std::string> Paths() const {
    return {Scene.Catalogue, Scene.Data, Scene.Catalogue + ".orig",
            Scene.Catalogue + ".orig.record"};
  }
  void PutBack() const {
    for (const std::string& name : TemporariesIn(Scene.Folder)) {
      ::unlink((Scene.Folder + "/" + name).c_str());
    }
    const std::vector<std::string> paths = Paths();
    for (std::size_t k = 0; k < paths.size(); ++k) testing_support::WriteFile(paths[k], Bytes[k]);
    ::utimensat(AT_FDCWD, Scene.Data.c_str(), DataTimes, 0);
  }
  const TUpdateScene& Scene;
  std::vector<std::string> Bytes;
  timespec DataTimes[2];
};

TEST(RestoreTest, AfterOneImportOrManyTheFilesAreTheOriginalsByteForByte) {
  for (const int rounds : {1, 7}) {
    SCOPED_TRACE(std::to_string(rounds) + " rounds");
    TempDir dir;
    const TUpdateScene scene(dir.Path(), 64);
    const std::vector<std::string> old = PayloadsOf(scene.Catalogue, scene.Data);
    for (int round = 0; round < rounds; ++round) {
      // Some textures each round, so payloads of every age lie in the data file.
      const std::vector<std::size_t> some =
          round % 2 == 0 ? std::vector<std::size_t>{0, 3} : std::vector<std::size_t>{1, 3};
      EXPECT_NE(ImportRound(scene, some, 10 * static_cast<unsigned>(round)), old);
    }
    ASSERT_TRUE(StampOf(scene.Catalogue + ".orig.record").Exists);
    EXPECT_EQ(cache::RestoreOriginals(scene.Catalogue, scene.Data).Outcome,
              TRestoreOutcome::Restored);
    ExpectOriginal(scene, scene.OldCatalogue, scene.OldData);
    EXPECT_EQ(dir.Listing(), "cat.rtc data.rtc");

    // A second restore has nothing to do and touches nothing.
    const auto catalogue = StampOf(scene.Catalogue);
    const auto data = StampOf(scene.Data);
    EXPECT_EQ(cache::RestoreOriginals(scene.Catalogue, scene.Data).Outcome,
              TRestoreOutcome::Untouched);
    EXPECT_TRUE(StampOf(scene.Catalogue) == catalogue);
    EXPECT_TRUE(StampOf(scene.Data) == data);

    // And the cache imports as a new one again.
    ImportRound(scene, {2}, 99);
    EXPECT_TRUE(dir.Read("cat.rtc.orig") == scene.OldCatalogue);
  }
}

// A game update between two imports replaces both files: the next import takes them as the
// original, and the restore gives them back, never the old catalogue over the new data file. The
// update may put new files in place or write the old data file over in place.
TEST(RestoreTest, AGameUpdateBetweenImportsIsTheNewOriginal) {
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "the data file written over in place" : "new files renamed into place");
    if (inPlace) {
      SCOPED_TRACE("the data file alone, written over with its own bytes but one");
      TempDir alone;
      const TUpdateScene scene(alone.Path(), 64);
      ImportRound(scene, {0, 3}, 1);
      std::string data = alone.Read("data.rtc");
      data[0] ^= 1;
      testing_support::WriteFile(scene.Data, data);
      EXPECT_EQ(cache::RestoreOriginals(scene.Catalogue, scene.Data).Outcome,
                TRestoreOutcome::Replaced);
    }
    TempDir dir;
    const TUpdateScene scene(dir.Path(), 64);
    ImportRound(scene, {0, 3}, 1);
    // The game's updater: another cache of the same textures, with other payloads.
    TempDir patch;
    const TUpdateScene patched(patch.Path(), 72);
    if (inPlace) {
      testing_support::WriteFile(scene.Data, patched.OldData);
      testing_support::WriteFile(scene.Catalogue, patched.OldCatalogue);
    } else {
      ASSERT_EQ(::rename(patched.Data.c_str(), scene.Data.c_str()), 0);
      ASSERT_EQ(::rename(patched.Catalogue.c_str(), scene.Catalogue.c_str()), 0);
    }
    const std::vector<std::string> updated = PayloadsOf(scene.Catalogue, scene.Data);

    // Restored now, nothing is touched: the files are the originals.
    const auto before = StampOf(scene.Catalogue);
    EXPECT_EQ(cache::RestoreOriginals(scene.Catalogue, scene.Data).Outcome,
              TRestoreOutcome::Replaced);
    EXPECT_TRUE(StampOf(scene.Catalogue) == before);

    {
      TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
      const cache::TReplaceResult r =
          update.Replace(1, PayloadFor(scene.Catalogue, scene.Data, 1, Top(scene, 1, 7)));
      EXPECT_TRUE(r.TookOriginal);
      EXPECT_EQ(update.NewOriginal(), cache::TNewOriginal::Replaced);
      update.Commit();
    }
    EXPECT_TRUE(dir.Read("cat.rtc.orig") == patched.OldCatalogue);
    ImportRound(scene, {2, 3}, 20);
    EXPECT_NE(PayloadsOf(scene.Catalogue, scene.Data), updated);
    EXPECT_EQ(cache::RestoreOriginals(scene.Catalogue, scene.Data).Outcome,
              TRestoreOutcome::Restored);
    ExpectOriginal(scene, patched.OldCatalogue, patched.OldData);
    EXPECT_EQ(PayloadsOf(scene.Catalogue, scene.Data), updated);
  }
}

// A mount may number the device anew (FUSE, a btrfs subvolume, after a reboot): the data file is
// still the one the record knows by its inode, and the restore gives the originals.
TEST(RestoreTest, TheDataFileIsKnownWhateverNumberItsDeviceGets) {
  TempDir dir;
  const TUpdateScene scene(dir.Path(), 64);
  ImportRound(scene, {0, 3}, 1);
  const std::string recordPath = output::RecordPathOf(scene.Catalogue);
  std::optional<output::TOriginalRecord> record = output::ReadRecord(recordPath);
  ASSERT_TRUE(record);
  record->Data.Device += 1;
  output::WriteRecord(recordPath, *record);
  EXPECT_EQ(cache::RestoreOriginals(scene.Catalogue, scene.Data).Outcome,
            TRestoreOutcome::Restored);
  ExpectOriginal(scene, scene.OldCatalogue, scene.OldData);
}

// A CATALOGUE.orig without a record may be older than the data file: the restore leaves it; one
// equal to the catalogue (a run stopped before its record) is removed. A record whose backup was
// replaced by hand is no record.
TEST(RestoreTest, ABackupWithoutItsRecordIsNeverPutBack) {
  TempDir dir;
  const TUpdateScene scene(dir.Path());
  dir.Write("cat.rtc.orig", scene.OldCatalogue + "older");
  const auto catalogue = StampOf(scene.Catalogue);
  const cache::TRestoreResult earlier = cache::RestoreOriginals(scene.Catalogue, scene.Data);
  EXPECT_EQ(earlier.Outcome, TRestoreOutcome::EarlierBackup);
  EXPECT_EQ(earlier.Backup, scene.Catalogue + ".orig");
  EXPECT_TRUE(StampOf(scene.Catalogue) == catalogue);
  EXPECT_EQ(dir.Read("cat.rtc.orig"), scene.OldCatalogue + "older");

  dir.Write("cat.rtc.orig", scene.OldCatalogue);
  EXPECT_EQ(cache::RestoreOriginals(scene.Catalogue, scene.Data).Outcome,
            TRestoreOutcome::Restored);
  ExpectOriginal(scene, scene.OldCatalogue, scene.OldData);

  ImportRound(scene, {0}, 5);
  dir.Write("cat.rtc.orig", "by hand");
  EXPECT_EQ(cache::RestoreOriginals(scene.Catalogue, scene.Data).Outcome,
            TRestoreOutcome::EarlierBackup);
  EXPECT_EQ(dir.Read("cat.rtc.orig"), "by hand");
}

// A record whose CATALOGUE.orig is gone, the cache as the tool wrote it: no restore, and the next
// import takes the cache as it stands; after a game update it is the original as with a backup.
TEST(RestoreTest, ARecordWithoutItsBackupCannotPutTheCacheBack) {
  TempDir dir;
  const TUpdateScene scene(dir.Path());
  ImportRound(scene, {0}, 5);
  ASSERT_EQ(::unlink((scene.Catalogue + ".orig").c_str()), 0);
  EXPECT_EQ(cache::RestoreOriginals(scene.Catalogue, scene.Data).Outcome,
            TRestoreOutcome::LostBackup);
  dir.Write("cat.rtc", scene.OldCatalogue + "updated");
  EXPECT_EQ(cache::RestoreOriginals(scene.Catalogue, scene.Data).Outcome,
            TRestoreOutcome::Replaced);
}

// The backup is copied through another open than the one that checked it: bytes written into it
// in between are never put in place.
TEST(RestoreTest, ABackupChangedBeforeItsCopyIsNeverPutInPlace) {
  TempDir dir;
  const TUpdateScene scene(dir.Path());
  ImportRound(scene, {0}, 5);
  const std::string modded = ReadFileBytes(scene.Catalogue);
  gBeforeCopy = [](int from) {
    struct stat st {};
    ::fstat(from, &st);
    const std::string other(static_cast<std::size_t>(st.st_size), 'x');
    const int fd = ::open(("/proc/self/fd/" + std::to_string(from)).c_str(), O_WRONLY);
    if (fd < 0 || ::pwrite(fd, other.data(), other.size(), 0) != st.st_size) std::abort();
    ::close(fd);
  };
  const testing_support::RaisedError e =
      testing_support::CaptureError([&] { cache::RestoreOriginals(scene.Catalogue, scene.Data); });
  gBeforeCopy = nullptr;
  EXPECT_EQ(e.Message, "\"" + scene.Catalogue + ".orig\" changed while it was copied");
  EXPECT_TRUE(ReadFileBytes(scene.Catalogue) == modded);
  EXPECT_TRUE(TemporariesIn(scene.Folder).empty());
}

// The same textures imported again and again: payloads go into the space earlier rounds left, the
// data file stays within the original plus four times the live payloads, and after each round
// the catalogue of the round before still reads (a reader that loaded it is safe).
TEST(ReuseTest, TwentyRoundsStayWithinTheBoundAndTheCatalogueBeforeStillReads) {
  TempDir dir;
  const TUpdateScene scene(dir.Path(), 96);
  const long long original = static_cast<long long>(scene.OldData.size());
  // The catalogues of the last two rounds, and what they named.
  std::string previous = scene.OldCatalogue, beforePrevious = scene.OldCatalogue;
  std::vector<std::string> previousPayloads = PayloadsOf(scene.Catalogue, scene.Data);
  std::vector<std::string> beforePreviousPayloads = previousPayloads;
  long long largest = 0;
  for (unsigned round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::vector<std::string> now = ImportRound(scene, AllOf(scene), 100 * round);
    // A game started before the last import loaded the catalogue before the previous one.
    ExpectIntactOrCut(scene, beforePrevious, beforePreviousPayloads);
    const long long size = SizeOf(scene.Data);
    EXPECT_LE(size, original + 4 * LiveBytes(scene.Catalogue));
    // Three rounds fill the live, the grace and the free space; from then on nothing grows.
    if (round >= 3) {
      EXPECT_LE(size, largest) << "the round's payloads went into free space";
    }
    largest = std::max(largest, size);
    EXPECT_EQ(PayloadsOf(dir.Write("previous.rtc", previous), scene.Data), previousPayloads);
    beforePrevious = previous;
    beforePreviousPayloads = previousPayloads;
    previous = dir.Read("cat.rtc");
    previousPayloads = now;
  }
  RecordProperty("LargestDataFile", std::to_string(largest));
  RecordProperty("OriginalPlusLive", std::to_string(original + LiveBytes(scene.Catalogue)));
}

// Seen at the C library's calls, in an import that writes into free space: the record says that
// an update is pending before the first byte goes into the data file, the payloads reach the
// device before the record names the new catalogue, and that record before the rename; after it
// the data file is cut and synced before the record is settled.
TEST(ReuseTest, EachStepReachesTheDeviceBeforeTheStepThatDependsOnIt) {
  using testing_support::TSyncEvent;
  TempDir dir;
  const TUpdateScene scene(dir.Path(), 64);
  for (unsigned round = 0; round < 4; ++round) ImportRound(scene, AllOf(scene), 40 * round);
  const long long before = SizeOf(scene.Data);
  std::vector<cache::TNewPayload> payloads;
  for (const std::size_t k : AllOf(scene)) {
    payloads.push_back(PayloadFor(scene.Catalogue, scene.Data, k, Top(scene, k, 77 + k)));
  }
  dev_t dataDev;
  ino_t dataIno;
  testing_support::IdentityOf(scene.Data, dataDev, dataIno);
  std::vector<TSyncEvent> events;
  {
    TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
    const testing_support::TSyncTrace trace;
    for (std::size_t k = 0; k < payloads.size(); ++k) update.Replace(k, payloads[k]);
    update.Commit();
    events = trace.Events();
  }
  ASSERT_LE(SizeOf(scene.Data), before) << "every payload went into free space";
  std::vector<int> recordRenames, dataWrites, dataSyncs;
  int catalogueRename = -1;
  for (std::size_t k = 0; k < events.size(); ++k) {
    const TSyncEvent& e = events[k];
    if (e.Call == "rename" && e.Name == "cat.rtc.orig.record") recordRenames.push_back(int(k));
    if (e.Call == "rename" && e.Name == "cat.rtc") catalogueRename = static_cast<int>(k);
    const bool data = e.Device == dataDev && e.Inode == dataIno;
    if (data && e.Call == "pwrite") dataWrites.push_back(static_cast<int>(k));
    if (data && e.Call == "fsync") dataSyncs.push_back(static_cast<int>(k));
  }
  ASSERT_EQ(recordRenames.size(), 3u);
  ASSERT_FALSE(dataWrites.empty());
  ASSERT_EQ(dataSyncs.size(), 2u);
  EXPECT_LT(recordRenames[0], dataWrites.front()) << "pending before the first write";
  EXPECT_LT(dataWrites.back(), dataSyncs[0]);
  EXPECT_LT(dataSyncs[0], recordRenames[1]) << "the payloads on the device first";
  EXPECT_LT(recordRenames[1], catalogueRename) << "the record names the catalogue to come";
  EXPECT_LT(catalogueRename, dataSyncs[1]);
  EXPECT_LT(dataSyncs[1], recordRenames[2]) << "the cut data file on the device, then settled";
}

// A data file past the last offset a fragment can hold takes no payload in place, and the
// refusal says so; a copy beneath a folder is compact and takes it. The file is sparse.
TEST(ReuseTest, ACacheTooLargeInPlaceImportsIntoACompactCopy) {
  TempDir dir;
  const TUpdateScene scene(dir.Path());
  ASSERT_EQ(::truncate(scene.Data.c_str(), (1LL << 31) + 100), 0);
  const std::string top = Top(scene, 0, 3);
  {
    TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
    const cache::TReplaceResult r =
        update.Replace(0, PayloadFor(scene.Catalogue, scene.Data, 0, top));
    EXPECT_NE(r.Refusal.find("; --cache-out=DIR writes a compact copy"), std::string::npos);
  }
  cache::TCacheUpdateOptions options;
  options.OutDir = dir / "out";
  {
    TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data, options);
    const cache::TReplaceResult r =
        update.Replace(0, PayloadFor(scene.Catalogue, scene.Data, 0, top));
    EXPECT_FALSE(r.Refused()) << r.Refusal;
    update.Commit();
  }
  std::vector<std::string> expected = PayloadsOf(scene.Catalogue, scene.Data);
  expected[0] = top;
  EXPECT_EQ(PayloadsOf(dir / "out/cat.rtc", dir / "out/data.rtc"), expected);
  EXPECT_LT(SizeOf(dir / "out/data.rtc"), 4096);
}

// Stopped at each call the sync trace sees, by SIGKILL and by an interrupt signal, in the
// temporary folder and on ext4.
class StoppedTest : public testing_support::TOnEachFileSystem {
 protected:
  // Runs `body` in a child that ends itself at traced call `k` with `signal`; its wait status.
  template <typename Body>
  int RunStoppedAt(std::size_t k, int signal, Body&& body) {
    return children_.Wait(children_.Start([&] {
      output::InstallInterruptCleanup();
      testing_support::TSyncTrace trace;
      trace.EndAt(k, signal);
      body();
    }));
  }
  // The number of traced calls of a whole `body`.
  template <typename Body>
  std::size_t EventsOf(Body&& body) {
    const testing_support::TSyncTrace trace;
    body();
    return trace.Events().size();
  }

  TChildren children_;
};

// A restore stopped anywhere leaves a catalogue that reads and each texture modded or original;
// the next restore finishes the job, byte for byte.
TEST_P(StoppedTest, ARestoreStoppedAnywhereIsFinishedByTheNext) {
  const TUpdateScene scene(Folder(), 64);
  const std::vector<std::string> old = PayloadsOf(scene.Catalogue, scene.Data);
  for (unsigned round = 0; round < 3; ++round) ImportRound(scene, {0, round % 2 + 1, 3}, round);
  const std::vector<std::string> modded = PayloadsOf(scene.Catalogue, scene.Data);
  const TSnapshot imported(scene);
  const auto restore = [&] { cache::RestoreOriginals(scene.Catalogue, scene.Data); };
  const std::size_t events = EventsOf(restore);
  ASSERT_GT(events, 5u);
  for (std::size_t k = 0; k <= events; ++k) {
    for (const int signal : {SIGKILL, Interrupt(k)}) {
      SCOPED_TRACE("event " + std::to_string(k) + " of " + std::to_string(events) + ", " +
                   strsignal(signal));
      imported.PutBack();
      const int status = RunStoppedAt(k, signal, restore);
      EXPECT_EQ(WIFEXITED(status), k == events) << status;
      const std::vector<std::string> now = PayloadsOf(scene.Catalogue, scene.Data);
      EXPECT_TRUE(now == modded || now == old) << "a texture neither modded nor original";
      const TRestoreOutcome again = cache::RestoreOriginals(scene.Catalogue, scene.Data).Outcome;
      EXPECT_TRUE(again == TRestoreOutcome::Restored || again == TRestoreOutcome::Untouched);
      ExpectOriginal(scene, scene.OldCatalogue, scene.OldData, signal == SIGKILL);
    }
  }
}

// An import stopped just after its rename, before the record heard of it, then the next one
// stopped just before its own rename: the catalogue in place is still the tool's own, so the
// restore gives the originals and the next import takes no new original.
TEST_P(StoppedTest, TwoStopsInARowLeaveTheCatalogueInPlaceKnown) {
  const TUpdateScene scene(Folder(), 64);
  ImportRound(scene, {0, 3}, 1);
  const auto importOf = [&scene](unsigned seed) {
    return [&scene, seed] {
      TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
      update.Replace(1, PayloadFor(scene.Catalogue, scene.Data, 1, Top(scene, 1, seed)));
      update.Commit();
    };
  };
  // The traced call at which `body` renames the catalogue into place; the cache put back after.
  const auto renameOf = [&](const std::function<void()>& body) {
    const TSnapshot before(scene);
    std::vector<testing_support::TSyncEvent> events;
    {
      const testing_support::TSyncTrace trace;
      body();
      events = trace.Events();
    }
    before.PutBack();
    std::size_t at = 0;
    while (at < events.size() && !(events[at].Call == "rename" && events[at].Name == "cat.rtc")) {
      ++at;
    }
    return at;
  };
  const auto first = importOf(100);
  const std::string imported = ReadFileBytes(scene.Catalogue);
  EXPECT_TRUE(WIFSIGNALED(RunStoppedAt(renameOf(first) + 1, SIGKILL, first)));
  const std::string renamed = ReadFileBytes(scene.Catalogue);
  ASSERT_NE(renamed, imported) << "the first run renamed its catalogue";
  const auto second = importOf(200);
  EXPECT_TRUE(WIFSIGNALED(RunStoppedAt(renameOf(second), SIGKILL, second)));
  ASSERT_EQ(ReadFileBytes(scene.Catalogue), renamed) << "the second run stopped before its rename";

  const TSnapshot stopped(scene);
  {
    TCacheUpdate next = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
    next.Replace(2, PayloadFor(scene.Catalogue, scene.Data, 2, Top(scene, 2, 300)));
    EXPECT_EQ(next.NewOriginal(), cache::TNewOriginal::None);
  }
  stopped.PutBack();
  EXPECT_EQ(cache::RestoreOriginals(scene.Catalogue, scene.Data).Outcome,
            TRestoreOutcome::Restored);
  ExpectOriginal(scene, scene.OldCatalogue, scene.OldData, true);
}

// An import that reuses free space, stopped anywhere: the catalogue is the old or the new one,
// each texture old or new; the next import reuses only what no catalogue on disk, the backup or
// the catalogue before names (a reader of the catalogue in place before the stopped run finds
// its payloads after the next round), and the restore gives the originals.
TEST_P(StoppedTest, AnImportThatReusesSpaceStoppedAnywhereKeepsEveryNamedByte) {
  const TUpdateScene scene(Folder(), 64);
  for (unsigned round = 0; round < 3; ++round) ImportRound(scene, AllOf(scene), 10 * round);
  const std::vector<std::string> before = PayloadsOf(scene.Catalogue, scene.Data);
  const std::string beforeCatalogue = ReadFileBytes(scene.Catalogue);
  const long long beforeSize = SizeOf(scene.Data);
  const TSnapshot imported(scene);
  std::vector<cache::TNewPayload> payloads;
  std::vector<std::string> expected;
  for (const std::size_t k : AllOf(scene)) {
    const std::string top = Top(scene, k, 500 + static_cast<unsigned>(k));
    payloads.push_back(PayloadFor(scene.Catalogue, scene.Data, k, top));
    expected.push_back(top + before[k].substr(top.size()));
  }
  const auto run = [&] {
    TCacheUpdate update = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
    for (std::size_t k = 0; k < payloads.size(); ++k) update.Replace(k, payloads[k]);
    update.Commit();
  };
  const std::size_t events = EventsOf(run);
  ASSERT_EQ(PayloadsOf(scene.Catalogue, scene.Data), expected);
  ASSERT_LE(SizeOf(scene.Data), beforeSize) << "the run reuses free space";
  const std::string newCatalogue = ReadFileBytes(scene.Catalogue);
  int stoppedBefore = 0, stoppedAfter = 0;
  for (std::size_t k = 0; k <= events; ++k) {
    for (const int signal : {SIGKILL, Interrupt(k)}) {
      SCOPED_TRACE("event " + std::to_string(k) + " of " + std::to_string(events) + ", " +
                   strsignal(signal));
      imported.PutBack();
      const int status = RunStoppedAt(k, signal, run);
      EXPECT_EQ(WIFEXITED(status), k == events) << status;
      const std::string catalogue = ReadFileBytes(scene.Catalogue);
      const bool isNew = catalogue == newCatalogue;
      EXPECT_TRUE(isNew || catalogue == beforeCatalogue) << "a catalogue neither old nor new";
      EXPECT_EQ(PayloadsOf(scene.Catalogue, scene.Data), isNew ? expected : before);
      ++(isNew ? stoppedAfter : stoppedBefore);
      if (!isNew && signal != SIGKILL) {
        EXPECT_EQ(SizeOf(scene.Data), beforeSize) << "cut back";
        EXPECT_TRUE(TemporariesIn(scene.Folder).empty());
      }
      // The next round takes the files for the tool's own and spares both catalogues.
      {
        TCacheUpdate next = TCacheUpdate::Begin(scene.Catalogue, scene.Data);
        next.Replace(0, PayloadFor(scene.Catalogue, scene.Data, 0, Top(scene, 0, 900)));
        EXPECT_EQ(next.NewOriginal(), cache::TNewOriginal::None);
        next.Commit();
      }
      EXPECT_EQ(PayloadsOf(scene.Catalogue, scene.Data).size(), expected.size());
      // Stopped after its rename, the run was a round: the catalogue before it has its grace.
      ExpectIntactOrCut(scene, beforeCatalogue, before);
      EXPECT_EQ(cache::RestoreOriginals(scene.Catalogue, scene.Data).Outcome,
                TRestoreOutcome::Restored);
      ExpectOriginal(scene, scene.OldCatalogue, scene.OldData, true);
    }
  }
  EXPECT_GT(stoppedBefore, 0);
  EXPECT_GT(stoppedAfter, 0);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, StoppedTest, ::testing::Values("temporary folder", "ext4"));

}  // namespace
