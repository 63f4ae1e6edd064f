// The generator of realistic caches as testers start it: its command line, and a cache the tool
// lists, exports and takes back unchanged, the same bytes every run, with a texture of each
// kind and one from each photo it finds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "image/png.h"
#include "image/raster.h"
#include "support/cache_writer.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/update_scene.h"

namespace {

using testing_support::ReadFileBytes;
using testing_support::RunOptions;
using testing_support::RunTool;
using testing_support::TempDir;
using testing_support::ToolResult;

const std::string Catalogue = testing_support::CatalogueName;
const std::string Data = testing_support::DataName;

ToolResult RunMakeCache(const std::vector<std::string>& arguments, const std::string& cwd) {
  RunOptions options;
  options.Program = MAKE_CACHE_PATH;
  return RunTool(arguments, cwd, options);
}

// A picture of `width` x `height` in a PNG file, as a package of backgrounds ships its photos.
void WritePhoto(const std::string& path, std::uint16_t width, std::uint16_t height) {
  // The pattern depends on the position alone, so the photo is the same on each run. Coordinates
  // wrap at a byte: column 256 of a 300 wide picture starts again at 0.
  image::TRaster raster(width, height, width, height);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      raster.Row(y)[x] = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                          static_cast<std::uint8_t>(x ^ y), 255};
    }
  }
  base::TFile file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // A failed ASSERT leaves only this helper, not the test that called it; the test is marked as
  // failed but goes on.
  ASSERT_TRUE(file.IsOpen()) << path;
  image::WritePng(file, raster);
}

TEST(MakeCacheTest, HelpAndMistakesMakeNoFolder) {
  // clang-format off
  const struct {
    // The first argument labels the case in failures, so the list must not be empty. The values
    // sit at the limits: 0 is just below the smallest count, 1000 is within range but no power of
    // two, and 8192 is the next power above 4096. In the second case --help wins over the bad
    // value before it.
    std::vector<std::string> Args;
    int Status;
    // Only the middle of the line is kept here; the check below adds the program's name in front
    // and the hint about --help behind.
    std::string Error;  // the line on standard error; for status 0 the usage text is out
  } cases[] = {
      {{"--help"}, 0, ""},
      {{"out", "--textures=0", "--help"}, 0, ""},
      {{"--textures=0", "out"}, 2, "option \"--textures\" takes a number from 1 to 10000, not \"0\""},
      {{"--textures=many", "out"}, 2,
       "option \"--textures\" takes a number from 1 to 10000, not \"many\""},
      {{"--max-size=1000", "out"}, 2,
       "option \"--max-size\" takes a power of two from 16 to 4096, not \"1000\""},
      {{"--max-size=8192", "out"}, 2,
       "option \"--max-size\" takes a power of two from 16 to 4096, not \"8192\""},
      {{"--seed=-1", "out"}, 2, "option \"--seed\" takes a number from 0 to 4294967295, not \"-1\""},
      {{"--photos=", "out"}, 2, "option \"--photos\" takes a folder, not \"\""},
      {{"--photos", "out"}, 2, "option \"--photos\" takes a value: --photos=VALUE"},
      {{"--no-photos=yes", "out"}, 2, "option \"--no-photos\" takes no value"},
      {{"--texture=3", "out"}, 2, "unknown option \"--texture=3\""},
      {{"out", "more"}, 2, "one operand expected, 2 given"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args[0]);
    TempDir dir;
    const ToolResult r = RunMakeCache(c.Args, dir.Path());
    EXPECT_EQ(r.Status, c.Status);
    if (c.Status == 0) {
      // Searching backwards from position 0 can match only at the start, so the usage text must
      // come first in the output.
      EXPECT_EQ(r.Out.rfind("Usage: morvex_make_cache [--textures=N]", 0), 0u) << r.Out;
      EXPECT_EQ(r.Err, "");
    } else {
      EXPECT_EQ(r.Out, "");
      EXPECT_EQ(r.Err, "morvex_make_cache: " + c.Error + " (--help shows the usage)\n");
    }
    // Neither help nor a mistake may leave "out" behind, not even when the folder was given before
    // the bad option.
    EXPECT_EQ(dir.Listing(), "");
  }
}

// One of each kind (and as many more as --textures asks), one from each photo of at least 64x64;
// the tool lists them all, exports each, and an import of the untouched export changes nothing.
// Made again, the cache has the same bytes.
TEST(MakeCacheTest, WritesACacheTheToolReadsBackAndTakesBackUnchanged) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "photos").c_str(), 0755), 0);
  // Expected to be passed over in silence: the error output checked below has a line for icon.png
  // and none for this file.
  dir.Write("photos/notes.txt", "no photo");
  WritePhoto(dir / "photos/Blue Hills.png", 300, 200);
  WritePhoto(dir / "photos/icon.png", 16, 16);
  // --textures counts the generated ones and photos come on top: 13 and the one large enough photo
  // make the 14 expected below. The folder to make must stay last, as the second run replaces the
  // last argument.
  const std::vector<std::string> arguments = {"--textures=13", "--max-size=256", "--seed=7",
                                              "--photos=photos", "cache"};
  const ToolResult made = RunMakeCache(arguments, dir.Path());
  ASSERT_EQ(made.Status, 0) << made.Err;
  EXPECT_EQ(made.Err,
            "morvex_make_cache: photos/icon.png left out: smaller than 64x64, no photo\n");
  // The split between formats, the mip chains and the smallest side are left open; the total, the
  // count of photos and the largest side are fixed by the arguments.
  EXPECT_TRUE(std::regex_match(
      made.Out, std::regex("14 textures in cache: [0-9]+ DXT1, [0-9]+ DXT5, [0-9]+ with a mip "
                           "chain, 1 from photos; sides [0-9]+ to 256; [0-9.]+ MiB of blocks\n")))
      << made.Out;

  const ToolResult listed = RunTool({"-l", "--json"}, dir / "cache");
  ASSERT_EQ(listed.Status, 0) << listed.Err;
  std::set<std::string> folders, formats;
  std::size_t lines = 0, chains = 0;
  // The first group takes the folder up to the last slash, so "world/photos/blue_hills" gives
  // "world/photos". The groups after it are width, height, format name and mip levels. The pattern
  // ends in a carriage return because lines end in "\r\n" and getline removes only the newline.
  const std::regex entry(
      "\\{\"name\":\"([a-z_/0-9]+)/[a-z_0-9]+\",\"width\":([0-9]+),\"height\":([0-9]+),\"format\":"
      "[0-9]+,\"format_name\":\"(DXT[15])\",\"mip_levels\":([0-9]+),.*\r");
  std::istringstream in(listed.Out);
  for (std::string line; std::getline(in, line); ++lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    folders.insert(m[1]);
    formats.insert(m[4]);
    // Adds one for a texture with more than its top level.
    chains += m[5] != "1";
  }
  EXPECT_EQ(lines, 14u);
  for (const char* folder :
       {"characters/hero", "fx/particles", "ui/fonts", "ui/hud", "ui/icons", "world/foliage",
        "world/photos", "world/props", "world/rock", "world/sky", "world/terrain"}) {
    EXPECT_EQ(folders.count(folder), 1u) << folder << " missing:\n" << listed.Out;
  }
  EXPECT_EQ(formats, (std::set<std::string>{"DXT1", "DXT5"}));
  EXPECT_GE(chains, 8u);
  // The 300x200 photo comes out as 256x128, the largest powers of two within its sides, and its
  // name in lower case with an underscore for the space. The 9 levels are the widths 256, 128, 64,
  // 32, 16, 8, 4, 2 and 1.
  EXPECT_NE(listed.Out.find("{\"name\":\"world/photos/blue_hills\",\"width\":256,\"height\":128,"
                            "\"format\":517,\"format_name\":\"DXT1\",\"mip_levels\":9,"),
            std::string::npos);

  // Read before the export and import, as the state that both the import and the second run are
  // compared with.
  const std::string catalogue = ReadFileBytes(dir / ("cache/" + Catalogue));
  const std::string data = ReadFileBytes(dir / ("cache/" + Data));
  const ToolResult exported = RunTool({"-a", "--format=png", "--dir=work"}, dir / "cache");
  EXPECT_EQ(exported.Status, 0) << exported.Out << exported.Err;
  const ToolResult imported = RunTool({"--import=work"}, dir / "cache");
  EXPECT_EQ(imported.Status, 0) << imported.Err;
  // The count must again be 14: an export that skipped a texture would show up here.
  EXPECT_EQ(imported.Out, "Imported: 0 replaced, 14 unchanged, 0 refused\r\n");
  EXPECT_TRUE(ReadFileBytes(dir / ("cache/" + Catalogue)) == catalogue);
  EXPECT_TRUE(ReadFileBytes(dir / ("cache/" + Data)) == data);

  // The same seed, limits and photos with another folder name, so a difference in the bytes would
  // mean that the output depends on something other than its arguments and photos.
  std::vector<std::string> again = arguments;
  again.back() = "again";
  ASSERT_EQ(RunMakeCache(again, dir.Path()).Status, 0);
  EXPECT_TRUE(ReadFileBytes(dir / ("again/" + Catalogue)) == catalogue);
  EXPECT_TRUE(ReadFileBytes(dir / ("again/" + Data)) == data);
}

}  // namespace
