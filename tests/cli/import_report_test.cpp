// The import's report through the built tool: the status against where the reader of the lines
// leaves and against a failure at the commit, every file beneath the folder accounted for, and
// --dry-run against the import on copies of the same cache and folder.

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/cache_writer.h"
#include "support/run_tool.h"
#include "support/sync_trace.h"
#include "support/temp_dir.h"
#include "support/update_scene.h"

namespace {

using testing_support::ReadFileBytes;
using testing_support::RunOptions;
using testing_support::RunTool;
using testing_support::Solid;
using testing_support::TempDir;
using testing_support::TFixtureTexture;
using testing_support::ToolResult;
using testing_support::WriteCache;

const std::string Catalogue = testing_support::CatalogueName;
const std::string Data = testing_support::DataName;

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

// The images of `edited` as DDS files beneath `folder`/work, as -a writes them: imported into a
// cache of the same names, each replaces the texture where its colours differ, and is refused
// where its size does.
void ExportImages(const std::string& folder, const std::vector<TFixtureTexture>& edited) {
  const TempDir source;
  WriteCache(source.Path(), edited);
  ASSERT_EQ(RunTool({"-a", "--format=dds", "--dir=" + folder + "/work"}, source.Path()).Status, 0);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(at, end + 2 - at));
    at = end + 2;
  }
  return lines;
}

// ---- the status ----------------------------------------------------------------------------

// A reader of standard output and error (one pipe) that leaves after any number of lines: the
// status says whether the cache changed, 1 (a refusal) when it did as the lines say, 217 when it
// is as it was. The refusals' error lines go out while the work runs, the report after the commit;
// a reader that leaves before the commit stops the import, one that leaves after it changes
// nothing of the status.
TEST(ImportStatusTest, TheStatusSaysWhetherTheCacheChangedWhereverTheReaderLeaves) {
  TempDir dir;
  // "a" first, so its payload is appended before the refusals; long names, so that the refusals'
  // lines fill more than the one page the pipe holds ahead of the reader.
  std::vector<TFixtureTexture> shipped = {Solid("a", 0xF800, 8, 8)};
  std::vector<TFixtureTexture> edited = {Solid("a", 0x07E0, 8, 8)};
  for (int k = 0; k < 36; ++k) {
    const std::string name = "r" + std::to_string(k) + "/" + std::string(220, 'n');
    shipped.push_back(Solid(name, 0xF800, 8, 4));
    edited.push_back(Solid(name, 0xF800, 8, 8));
  }
  ExportImages(dir.Path(), edited);
  const testing_support::TCacheFiles cache = testing_support::BuildCache(shipped);
  const auto fresh = [&] {
    testing_support::WriteFile(dir / Catalogue, cache.Catalogue);
    testing_support::WriteFile(dir / Data, cache.Data);
    ::unlink((dir / (Catalogue + ".orig")).c_str());
    ::unlink((dir / (Catalogue + ".orig.record")).c_str());
  };
  RunOptions options;
  options.Err = testing_support::TSink::IntoOut;
  fresh();
  const ToolResult whole = RunTool({"--import=work"}, dir.Path(), options);
  ASSERT_EQ(whole.Status, 1);
  const std::vector<std::string> lines = SplitLines(whole.Out);
  std::vector<std::size_t> ends = {0};  // the bytes of the first N lines
  std::size_t beforeCommit = 0;         // the bytes written while the work runs
  for (const std::string& line : lines) {
    ends.push_back(ends.back() + line.size());
    if (line.rfind("Error while importing(", 0) == 0) beforeCommit = ends.back();
  }
  ASSERT_GT(beforeCommit, 2 * 4096u);
  ASSERT_EQ(lines.back(), "Imported: 1 replaced, 0 unchanged, 36 refused\r\n");

  for (std::size_t n = 0; n < ends.size(); ++n) {
    SCOPED_TRACE("the reader leaves after " + std::to_string(n) + " lines");
    fresh();
    RunOptions leaving = options;
    if (n + 1 < ends.size()) leaving.CloseOutAfter = ends[n];
    const ToolResult r = RunTool({"--import=work"}, dir.Path(), leaving);
    EXPECT_EQ(r.Signal, 0);
    const bool changed = ReadFileBytes(dir / Catalogue) != cache.Catalogue;
    EXPECT_EQ(r.Status, changed ? 1 : 217);
    EXPECT_EQ(ReadFileBytes(dir / Data).size() > cache.Data.size(), changed) << "cut back";
    EXPECT_TRUE(testing_support::TemporariesIn(dir.Path()).empty());
    // The tool writes at most a page past what was read, and a line more.
    if (ends[n] + 4096 + lines[1].size() < beforeCommit) {
      EXPECT_EQ(r.Status, 217) << "the reader left before the commit";
    }
    if (n + 1 == ends.size()) {
      EXPECT_EQ(r.Out, whole.Out);
    }
  }
}

// An error at the first change or at the commit (a sync the device refuses): the error line says
// that nothing was imported, no texture's line claims otherwise, status 217, the cache as it was.
// A game update taken as the original before it is told all the same (the backup holds it), and
// standard output then ends by saying that nothing was imported.
TEST(ImportStatusTest, AFailureAtTheCommitSaysNothingWasImported) {
  TempDir dir;
  ExportImages(dir.Path(), {Solid("a", 0x07E0, 8, 8), Solid("b", 0xF800, 8, 8)});
  const testing_support::TCacheFiles shipped =
      testing_support::BuildCache({Solid("a", 0xF800, 8, 8), Solid("b", 0xF800, 8, 8)});
  const testing_support::TCacheFiles updated =
      testing_support::BuildCache({Solid("a", 0x001F, 8, 8), Solid("b", 0x001F, 8, 8)});
  const std::string failed = "Error: cannot update the cache \"" + Catalogue + "\" and \"" + Data +
                             "\": " + std::strerror(EIO) +
                             "; nothing was imported, the cache is unchanged";
  const struct {
    const char* Label;
    bool GameUpdate;   // imported once, then the game's updater replaced both files
    bool FolderFails;  // the folder's sync as the record is written; else the data file's sync
  } cases[] = {{"the folder's sync as the record is written", false, true},
               {"the data file's sync before the rename", false, false},
               {"the data file's sync after a game update", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    testing_support::WriteFile(dir / Catalogue, shipped.Catalogue);
    testing_support::WriteFile(dir / Data, shipped.Data);
    ::unlink((dir / (Catalogue + ".orig")).c_str());
    ::unlink((dir / (Catalogue + ".orig.record")).c_str());
    const testing_support::TCacheFiles& cache = c.GameUpdate ? updated : shipped;
    if (c.GameUpdate) {
      ASSERT_EQ(RunTool({"--import=work"}, dir.Path()).Status, 0);
      testing_support::WriteFile(dir / Catalogue, updated.Catalogue);
      testing_support::WriteFile(dir / Data, updated.Data);
    }
    dev_t device;
    ino_t inode;
    testing_support::IdentityOf(c.FolderFails ? dir.Path() : dir / Data, device, inode);
    ToolResult r;
    {
      testing_support::TSyncTrace trace;  // the child inherits it
      trace.Fail("fsync", device, inode, EIO);
      r = testing_support::RunInChild({"--import=work", "--verbose"}, dir.Path());
    }
    EXPECT_EQ(r.Status, 217);
    EXPECT_EQ(r.Out, c.GameUpdate ? Lines({"Taken as the original: " + Catalogue + " and " + Data +
                                               ", replaced since the last import (a game update?)",
                                           "Nothing imported: the cache is unchanged"})
                                  : "");
    EXPECT_EQ(r.Err, Lines({failed}));
    EXPECT_TRUE(ReadFileBytes(dir / Catalogue) == cache.Catalogue);
    EXPECT_TRUE(ReadFileBytes(dir / Data) == cache.Data);
    EXPECT_TRUE(testing_support::TemporariesIn(dir.Path()).empty());
  }
}

// ---- every file accounted for ----------------------------------------------------------------

// Each file beneath the folder that no texture takes has one line on standard error naming it,
// with a hint where a texture's name is close; the import goes on, and its status is that of the
// images it used. Temporary files, files that are no image and named like no texture (listed by
// --verbose), images set aside by --format or left out by --match are counted, not listed.
TEST(ImportUnusedTest, EveryFileBeneathTheFolderIsAccountedFor) {
  TempDir dir;
  // Two textures of the leaf "button": the hint names the one of the folder where the name is
  // close.
  const std::vector<TFixtureTexture> textures = {
      Solid("menu/button", 0xF81F, 8, 8), Solid("ui/hud/button", 0xF800, 8, 8),
      Solid("ui/logo", 0x07E0, 8, 8), Solid("fonts/main", 0x001F, 8, 8)};
  WriteCache(dir.Path(), textures);
  ExportImages(dir.Path(), textures);  // work/ui/hud/button.dds and the others, unchanged
  const std::string image = ReadFileBytes(dir / "work/ui/hud/button.dds");
  const std::string out =
      "a symlink that leads out of the folder (the import follows only relative links that stay "
      "beneath it)";
  const std::string reads = "not an image the import reads (.tga, .png or .dds)";
  const struct {
    const char* Label;
    std::string Path;  // beneath work/
    std::string Link;  // the symlink's text; empty: a copy of an image
    std::string Line;  // on standard error; empty: none
  } cases[] = {
      {"another case", "ui/hud/Button.DDS", "",
       "no texture of that name; ui/hud/button takes ui/hud/button.dds"},
      {"folders of another case", "UI/HUD/BUTTON.dds", "",
       "no texture of that name; ui/hud/button takes ui/hud/button.dds"},
      {"a doubled extension", "ui/hud/button.dds.dds", "",
       "no texture of that name; ui/hud/button takes ui/hud/button.dds"},
      {"an image type the import does not read", "ui/logo.jpg", "",
       reads + "; ui/logo takes ui/logo.png"},
      {"a flattened folder", "main.dds", "",
       "no texture of that name; fonts/main takes fonts/main.dds"},
      {"a new name", "ui/newname.dds", "", "no texture of that name"},
      {"a symlink that leads out", "ui/hud/old.dds", "../../../outside.dds", out},
      {"a folder symlink that leads out", "edits", "..", out},
      {"a symlink to nothing", "fonts/gone.dds", "nothing.dds", "a symlink to nothing"},
      {"a symlink loop", "loop.dds", "loop.dds", "a symlink to nothing"},
      {"a folder symlink inside", "alias", "ui", ""},
      {"a temporary file", ".morvextexture-1-2.tmp", "", ""},
  };
  dir.Write("outside.dds", image);
  ASSERT_EQ(::mkdir((dir / "work/UI").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "work/UI/HUD").c_str(), 0755), 0);
  dir.Write("work/notes.txt", "my notes");
  for (const auto& c : cases) {
    const std::string path = dir / ("work/" + c.Path);
    if (c.Link.empty()) {
      testing_support::WriteFile(path, image);
    } else {
      ASSERT_EQ(::symlink(c.Link.c_str(), path.c_str()), 0) << c.Label;
    }
  }
  std::vector<std::string> expected;  // in the walk's order: by name, a folder's after it
  for (const std::string path :
       {"UI/HUD/BUTTON.dds", "edits", "fonts/gone.dds", "loop.dds", "main.dds", "ui/hud/Button.DDS",
        "ui/hud/button.dds.dds", "ui/hud/old.dds", "ui/logo.jpg", "ui/newname.dds"}) {
    for (const auto& c : cases) {
      if (c.Path == path) expected.push_back("Not imported(" + path + "): " + c.Line);
    }
  }
  ASSERT_EQ(expected.size(), 10u);
  const ToolResult r = RunTool({"--import=work"}, dir.Path());
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, Lines({"Imported: 0 replaced, 4 unchanged, 0 refused, 10 not imported, 1 other "
                          "file"}));
  EXPECT_EQ(r.Err, Lines(expected));
  const ToolResult verbose = RunTool({"--import=work", "--verbose"}, dir.Path());
  expected.push_back("Not imported(notes.txt): not an image");
  EXPECT_EQ(verbose.Err, Lines(expected));

  // Set aside by --format, left out by --match: counted. An import that uses no image: status 1.
  const ToolResult aside = RunTool({"--import=work", "--format=png", "--match=ui/*"}, dir.Path());
  EXPECT_EQ(aside.Status, 1);
  EXPECT_EQ(aside.Out, Lines({"Imported: 0 replaced, 0 unchanged, 0 refused, 10 not imported, 1 "
                              "other file, 2 set aside by --format, 2 outside --match"}));
  expected.pop_back();
  EXPECT_EQ(aside.Err, std::regex_replace(Lines(expected), std::regex(" takes ([^ ]+)\\.dds"),
                                          " takes $1.png") +
                           Lines({"Nothing to import: no file beneath \"work\" is the image of a "
                                  "texture (NAME.png, the format --format names)"}));
}

// The walk stays within its bounds: a folder deeper than 64 is not looked into, and says so; the
// cache's own files and the output folder beneath the import folder are nobody's images.
TEST(ImportUnusedTest, TheWalkIsBoundedAndLeavesTheCacheOut) {
  TempDir dir;
  WriteCache(dir.Path(), {Solid("t", 0xF800, 8, 8)});
  ASSERT_EQ(RunTool({"-a", "--format=dds"}, dir.Path()).Status, 0);  // t.dds beside the cache
  ASSERT_EQ(RunTool({"--import=.", "--cache-out=out"}, dir.Path()).Status, 0);
  std::string deep;
  for (int k = 0; k < 65; ++k) {
    deep += (k > 0 ? "/" : "") + std::string("d");
    ASSERT_EQ(::mkdir((dir / deep).c_str(), 0755), 0);
  }
  const ToolResult r = RunTool({"--import=.", "--cache-out=out"}, dir.Path());
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, Lines({"Imported: 0 replaced, 1 unchanged, 0 refused"}));
  EXPECT_EQ(r.Err, Lines({"Not looked into(" + deep + "): more than 64 folders deep"}));
}

// ---- --dry-run ----------------------------------------------------------------------------------

// The dry run prints exactly the lines and the status of the import, on a copy of the same cache
// and folder, and writes nothing: every file keeps its bytes and times, no backup, no temporary
// file, no folder made, and no call the sync trace sees.
TEST(ImportDryRunTest, ADryRunPrintsWhatTheImportDoesAndWritesNothing) {
  const std::vector<TFixtureTexture> shipped = {Solid("a", 0xF800, 8, 8), Solid("b", 0xF800, 8, 4),
                                                Solid("c", 0xF800, 8, 8), Solid("c", 0x07E0, 8, 8),
                                                Solid("d", 0xF800, 8, 8)};
  const std::vector<TFixtureTexture> edited = {Solid("a", 0x07E0, 8, 8), Solid("b", 0x07E0, 8, 8),
                                               Solid("c", 0xF81F, 8, 8), Solid("d", 0xF800, 8, 8)};
  // Each case sets up a folder: the cache, work/ with the edited images and a stray file.
  const auto game = [&](const std::string& folder) {
    WriteCache(folder, shipped);
    ExportImages(folder, edited);
    const std::string work = folder + "/work";
    testing_support::WriteFile(work + "/A.dds", ReadFileBytes(work + "/a.dds"));
  };
  const struct {
    const char* Label;
    std::function<void(const std::string&)> Setup;
    std::vector<std::string> Arguments;
  } cases[] = {
      {"a first import", game, {}},
      {"--verbose", game, {"--verbose"}},
      {"--cache-out", game, {"--cache-out=out/new"}},
      {"a game update",
       [&](const std::string& folder) {
         game(folder);
         ASSERT_EQ(RunTool({"--import=work"}, folder).Status, 1);
         const TempDir patch;
         WriteCache(patch.Path(), {Solid("a", 0x001F, 8, 8), Solid("b", 0x001F, 8, 4),
                                   Solid("c", 0x001F, 8, 8), Solid("d", 0x001F, 8, 8)});
         testing_support::WriteFile(folder + "/" + Catalogue, patch.Read(Catalogue));
         testing_support::WriteFile(folder + "/" + Data, patch.Read(Data));
       },
       {}},
      {"a data file without room",
       [&](const std::string& folder) {
         game(folder);
         ASSERT_EQ(::truncate((folder + "/" + Data).c_str(), 1LL << 31), 0);
       },
       {}},
      {"no image at all",
       [&](const std::string& folder) { WriteCache(folder, shipped); },
       {"--import=."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    TempDir dry, real;
    c.Setup(dry.Path());
    c.Setup(real.Path());
    std::vector<std::string> arguments = {"--import=work"};
    if (!c.Arguments.empty() && c.Arguments[0].rfind("--import=", 0) == 0) arguments.clear();
    arguments.insert(arguments.end(), c.Arguments.begin(), c.Arguments.end());
    std::vector<std::string> dryArguments = arguments;
    dryArguments.push_back("--dry-run");

    const std::vector<std::string> before = testing_support::SnapshotOf(dry.Path());
    const ToolResult d = RunTool(dryArguments, dry.Path());
    EXPECT_EQ(testing_support::SnapshotOf(dry.Path()), before);
    std::vector<testing_support::TSyncEvent> events;
    const ToolResult traced = testing_support::RunInChild(dryArguments, dry.Path(), &events);
    EXPECT_TRUE(events.empty()) << events[0].Call << " " << events[0].Name;
    EXPECT_EQ(testing_support::SnapshotOf(dry.Path()), before);
    const ToolResult r = RunTool(arguments, real.Path());
    EXPECT_EQ(d.Out, r.Out);
    EXPECT_EQ(d.Err, r.Err);
    EXPECT_EQ(d.Status, r.Status);
    EXPECT_EQ(traced.Out, r.Out);
    EXPECT_EQ(traced.Status, r.Status);
    EXPECT_NE(r.Out.find("Imported: "), std::string::npos) << r.Out << r.Err;
  }
}

}  // namespace
