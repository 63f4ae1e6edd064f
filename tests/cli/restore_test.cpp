// --restore through the built tool: its lines and statuses, the usage errors, the line of an
// import that finds a game update, and the shared lock that -l, -e and -a hold on the data file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "support/cache_writer.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/update_scene.h"

namespace {

using testing_support::ReadFileBytes;
using testing_support::RunTool;
using testing_support::TempDir;
using testing_support::ToolResult;

const std::string Catalogue = testing_support::CatalogueName;
const std::string Data = testing_support::DataName;
const std::string Files = Catalogue + " and " + Data;

void WriteGameCache(const std::string& folder, std::uint16_t color) {
  testing_support::WriteCache(folder, {testing_support::Solid("a", color, 8, 8),
                                       testing_support::Solid("ui/b", 0x07E0, 8, 8)});
}

// Every texture out as DDS beneath work/, and one block of "a" changed: an import replaces "a".
void ExportAndEdit(const std::string& folder, char byte) {
  ASSERT_EQ(RunTool({"-a", "--format=dds", "--dir=work"}, folder).Status, 0);
  std::string dds = ReadFileBytes(folder + "/work" + "/a.dds");
  ASSERT_GT(dds.size(), 130u);
  dds[128] = byte;  // the first block's first colour
  testing_support::WriteFile(folder + "/work" + "/a.dds", dds);
}

TEST(RestoreToolTest, UndoesEveryImportAndThenHasNothingToDo) {
  TempDir dir;
  WriteGameCache(dir.Path(), 0xF800);
  const std::string catalogue = dir.Read(Catalogue);
  const std::string data = dir.Read(Data);
  for (const char byte : {'\x11', '\x22', '\x33'}) {
    ExportAndEdit(dir.Path(), byte);
    const ToolResult r = RunTool({"--import=work"}, dir.Path());
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out,
              "Replaced(a): lossless\r\n"
              "Imported: 1 replaced, 1 unchanged, 0 refused\r\n");
  }
  EXPECT_FALSE(dir.Read(Catalogue) == catalogue);
  const ToolResult restored = RunTool({"--restore"}, dir.Path());
  EXPECT_EQ(restored.Status, 0);
  EXPECT_EQ(restored.Out, "Restored: " + Files + " are the originals again\r\n");
  EXPECT_EQ(restored.Err, "");
  EXPECT_TRUE(dir.Read(Catalogue) == catalogue);
  EXPECT_TRUE(dir.Read(Data) == data);
  EXPECT_EQ(dir.Listing(), Data + " " + Catalogue + " work");

  const ToolResult again = RunTool({"--restore"}, dir.Path());
  EXPECT_EQ(again.Status, 0);
  EXPECT_EQ(again.Out,
            "Nothing to restore: " + Files + " are the originals (no import changed them)\r\n");
  // -h and -d name a cache elsewhere.
  ASSERT_EQ(::mkdir((dir / "game").c_str(), 0755), 0);
  WriteGameCache(dir / "game", 0x001F);
  const ToolResult elsewhere =
      RunTool({"--restore", "-h", "game/" + Catalogue, "-d", "game/" + Data}, dir.Path());
  EXPECT_EQ(elsewhere.Out, "Nothing to restore: game/" + Catalogue + " and game/" + Data +
                               " are the originals (no import changed them)\r\n");
}

// The game's updater replaces both files between two imports: the import says that it takes them
// as the original, and the restore gives the updated files back.
TEST(RestoreToolTest, AGameUpdateIsTakenAsTheOriginalInOneLine) {
  TempDir dir;
  WriteGameCache(dir.Path(), 0xF800);
  ExportAndEdit(dir.Path(), '\x11');
  ASSERT_EQ(RunTool({"--import=work"}, dir.Path()).Status, 0);
  TempDir patch;
  WriteGameCache(patch.Path(), 0xFFE0);
  const std::string catalogue = patch.Read(Catalogue);
  const std::string data = patch.Read(Data);
  ASSERT_EQ(::rename((patch / Data).c_str(), (dir / Data).c_str()), 0);
  ASSERT_EQ(::rename((patch / Catalogue).c_str(), (dir / Catalogue).c_str()), 0);

  ExportAndEdit(dir.Path(), '\x44');
  const ToolResult r = RunTool({"--import=work"}, dir.Path());
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "Taken as the original: " + Files +
                       ", replaced since the last import (a game update?)\r\n"
                       "Replaced(a): lossless\r\n"
                       "Imported: 1 replaced, 1 unchanged, 0 refused\r\n");
  EXPECT_EQ(RunTool({"--restore"}, dir.Path()).Status, 0);
  EXPECT_TRUE(dir.Read(Catalogue) == catalogue);
  EXPECT_TRUE(dir.Read(Data) == data);

  // Updated again after an import, and restored at once: nothing to do, nothing touched.
  ExportAndEdit(dir.Path(), '\x55');
  ASSERT_EQ(RunTool({"--import=work"}, dir.Path()).Status, 0);
  WriteGameCache(patch.Path(), 0x0FF0);
  ASSERT_EQ(::rename((patch / Data).c_str(), (dir / Data).c_str()), 0);
  ASSERT_EQ(::rename((patch / Catalogue).c_str(), (dir / Catalogue).c_str()), 0);
  const testing_support::TFileStamp before = testing_support::StampOf(dir / Catalogue);
  const ToolResult restored = RunTool({"--restore"}, dir.Path());
  EXPECT_EQ(restored.Status, 0);
  EXPECT_EQ(restored.Out, "Nothing to restore: " + Files +
                              " were replaced since the last import (a game update?) and are the "
                              "originals\r\n");
  EXPECT_TRUE(testing_support::StampOf(dir / Catalogue) == before);
}

// A CATALOGUE.orig that an earlier version made, without a record: the restore leaves everything
// and says why; the next import keeps it aside and says so.
TEST(RestoreToolTest, ABackupWithoutARecordIsNotPutBack) {
  TempDir dir;
  WriteGameCache(dir.Path(), 0xF800);
  dir.Write(Catalogue + ".orig", "an earlier catalogue");
  const std::string catalogue = dir.Read(Catalogue);
  const ToolResult r = RunTool({"--restore"}, dir.Path());
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Cannot restore: " + Catalogue +
                       ".orig has no record of the data file it belongs to (an earlier version "
                       "made it); copy it back by hand only if the game was not updated since\r\n");
  EXPECT_TRUE(dir.Read(Catalogue) == catalogue);

  ExportAndEdit(dir.Path(), '\x11');
  const ToolResult imported = RunTool({"--import=work"}, dir.Path());
  EXPECT_EQ(imported.Status, 0);
  const std::string backup = Catalogue + ".orig";
  EXPECT_EQ(imported.Out.substr(0, imported.Out.find("\r\n")),
            "Taken as the original: " + Files + " as they are; " + backup +
                ", which had no record, is kept as " + backup + ".earlier");
  EXPECT_EQ(dir.Read(Catalogue + ".orig.earlier"), "an earlier catalogue");
  EXPECT_EQ(RunTool({"--restore"}, dir.Path()).Status, 0);
  EXPECT_TRUE(dir.Read(Catalogue) == catalogue);
}

// A record whose CATALOGUE.orig was deleted, the cache modded: the restore says it cannot put the
// cache back and touches nothing; the next import takes the cache as the original, keeps the
// record aside and says so.
TEST(RestoreToolTest, ARecordWithoutItsBackupCannotBePutBack) {
  TempDir dir;
  WriteGameCache(dir.Path(), 0xF800);
  ExportAndEdit(dir.Path(), '\x11');
  ASSERT_EQ(RunTool({"--import=work"}, dir.Path()).Status, 0);
  ASSERT_EQ(::unlink((dir / (Catalogue + ".orig")).c_str()), 0);
  const std::string record = dir.Read(Catalogue + ".orig.record");
  const std::string modded = dir.Read(Catalogue);
  const std::string data = dir.Read(Data);
  const std::string listing = dir.Listing();
  const ToolResult r = RunTool({"--restore"}, dir.Path());
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Cannot restore: the backup of the original catalogue " + Catalogue +
                       ".orig is missing; the cache cannot be put back\r\n");
  EXPECT_TRUE(dir.Read(Catalogue) == modded);
  EXPECT_TRUE(dir.Read(Data) == data);
  EXPECT_TRUE(dir.Read(Catalogue + ".orig.record") == record);
  EXPECT_EQ(dir.Listing(), listing);

  ExportAndEdit(dir.Path(), '\x22');
  const ToolResult imported = RunTool({"--import=work"}, dir.Path());
  EXPECT_EQ(imported.Status, 0) << imported.Err;
  EXPECT_EQ(imported.Out.substr(0, imported.Out.find("\r\n")),
            "Taken as the original: " + Files + " as they are; " + Catalogue +
                ".orig was missing, its record is kept as " + Catalogue + ".orig.record.earlier");
  EXPECT_TRUE(dir.Read(Catalogue + ".orig.record.earlier") == record);
  EXPECT_EQ(RunTool({"--restore"}, dir.Path()).Status, 0);
  EXPECT_TRUE(dir.Read(Catalogue) == modded) << "the cache as the import found it";
}

TEST(RestoreToolTest, RestoreGoesAlone) {
  TempDir dir;
  WriteGameCache(dir.Path(), 0xF800);
  const std::string tool = testing_support::ToolPath();
  const struct {
    std::vector<std::string> Arguments;
    std::string Line;
  } cases[] = {
      {{"--restore", "-l"}, ": option \"--restore\" does not go with -l"},
      {{"-e", "a", "--restore"}, ": option \"--restore\" does not go with -e"},
      {{"--restore", "-a"}, ": option \"--restore\" does not go with -a"},
      {{"--restore", "-n"}, ": option \"--restore\" does not go with -n"},
      {{"--restore", "--import=work"}, ": option \"--restore\" does not go with --import"},
      {{"--restore", "--match=ui/*"}, ": option \"--restore\" does not go with --match"},
      {{"--format=png", "--restore"}, ": option \"--restore\" does not go with --format"},
      {{"--restore", "--dir=out"}, ": option \"--restore\" does not go with --dir"},
      {{"--restore", "-o", "x.tga"}, ": option \"--restore\" does not go with -o"},
      {{"--restore=yes"}, ": option \"--restore\" doesn't allow an argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    const ToolResult r = RunTool(c.Arguments, dir.Path());
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Out, tool + c.Line + "\r\n");
  }
  EXPECT_EQ(RunTool({"--resto"}, dir.Path()).Out, tool + " unrecognized option \"--resto\"\r\n");
  EXPECT_EQ(dir.Listing(), Data + " " + Catalogue);
}

// -l, -e and -a read as before where the data file cannot be opened for the lock: -l without it,
// -e and -a with the errors they gave.
TEST(ReadLockTest, AMissingOrUnreadableDataFileChangesNothing) {
  TempDir dir;
  WriteGameCache(dir.Path(), 0xF800);
  const ToolResult list = RunTool({"-l"}, dir.Path());
  ASSERT_EQ(list.Status, 0);
  const std::string open = "Unable to open file \"" + Data + "\"";
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder at the data path" : "no data file");
    if (folder) {
      ASSERT_EQ(::mkdir((dir / Data).c_str(), 0755), 0);
    } else {
      ASSERT_EQ(::unlink((dir / Data).c_str()), 0);
    }
    const ToolResult l = RunTool({"-l"}, dir.Path());
    EXPECT_EQ(l.Status, 0);
    EXPECT_EQ(l.Out, list.Out);
    const ToolResult e = RunTool({"-e", "a"}, dir.Path());
    EXPECT_EQ(e.Status, 1);
    EXPECT_EQ(e.Out, "Error while exporting: " + open + "\r\n");
    const ToolResult a = RunTool({"-a", "--dir=out"}, dir.Path());
    EXPECT_EQ(a.Status, 1);
    EXPECT_EQ(a.Err, "Error while exporting(a): " + open +
                         "\r\nError while exporting(ui/b): " + open + "\r\n");
  }
}

// A run of the tool in a thread, and whether it has ended.
class TBackground {
 public:
  TBackground(std::vector<std::string> arguments, std::string cwd)
      : thread_([this, arguments = std::move(arguments), cwd = std::move(cwd)] {
          result_ = RunTool(arguments, cwd);
          done_ = true;
        }) {}
  ~TBackground() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_; }
  ToolResult Result() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<bool> done_{false};
  ToolResult result_;
  std::thread thread_;
};

// The lock the reading runs take waits for an import in place (an exclusive lock held here), and
// an import waits for a reading run (a shared lock held here); two readers go together.
TEST(ReadLockTest, AReaderWaitsForAnImportAndAnImportForAReader) {
  TempDir dir;
  WriteGameCache(dir.Path(), 0xF800);
  const ToolResult list = RunTool({"-l"}, dir.Path());
  const base::TFile data = base::TFile::OpenForReading(dir / Data);
  const auto waited = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  for (const char* reading : {"-l", "-e", "-a"}) {
    SCOPED_TRACE(reading);
    std::vector<std::string> arguments = {reading};
    if (std::string(reading) == "-e") arguments.push_back("a");
    ASSERT_EQ(::flock(data.Fd(), LOCK_EX), 0);
    TBackground reader(arguments, dir.Path());
    waited();
    EXPECT_FALSE(reader.Done()) << "the reader waits for the import";
    ASSERT_EQ(::flock(data.Fd(), LOCK_UN), 0);
    EXPECT_EQ(reader.Result().Status, 0);
  }
  ASSERT_EQ(::flock(data.Fd(), LOCK_SH), 0);
  EXPECT_EQ(RunTool({"-l"}, dir.Path()).Out, list.Out) << "two readers at once";
  ExportAndEdit(dir.Path(), '\x11');
  const std::string before = dir.Read(Catalogue);
  TBackground import({"--import=work"}, dir.Path());
  waited();
  EXPECT_FALSE(import.Done()) << "the import waits for the reader";
  EXPECT_TRUE(dir.Read(Catalogue) == before);
  ASSERT_EQ(::flock(data.Fd(), LOCK_UN), 0);
  EXPECT_EQ(import.Result().Status, 0);
  EXPECT_FALSE(dir.Read(Catalogue) == before);
}

}  // namespace
