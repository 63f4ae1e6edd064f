// The first run, scripts/demo.sh, on the programs this build made (--no-build), and the image
// editor it runs: the round trip it shows ends with the cache as the sample generator wrote it.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "image/png.h"
#include "image/raster.h"
#include "image/read_image.h"
#include "image/texture.h"
#include "support/cache_writer.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

using image::TColor;
using image::TRaster;
using testing_support::ReadFileBytes;
using testing_support::RunOptions;
using testing_support::RunTool;
using testing_support::TempDir;
using testing_support::ToolResult;

const std::string Catalogue = testing_support::CatalogueName;
const std::string Data = testing_support::DataName;

std::string BuildDir() { return std::filesystem::path(TOOL_PATH).parent_path().string(); }

// The shell is the program and the script its first argument, so the script needs no execute
// permission. BUILD_DIR points the script at the folder of the tool under test.
ToolResult RunDemo(const std::vector<std::string>& arguments, const std::string& cwd) {
  RunOptions options;
  options.Program = "/bin/bash";
  options.Env = {{"BUILD_DIR", BuildDir()}};
  std::vector<std::string> command = {std::string(TESTS_DIR) + "/../scripts/demo.sh"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return RunTool(command, cwd, options);
}

// The demo's steps and what the tool says at each, in order, in the demo's output.
TEST(DemoTest, ShowsTheRoundTripAndLeavesTheOriginalCache) {
  TempDir dir;
  const ToolResult r = RunDemo({"--no-build", "sample"}, dir.Path());
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Err, "");
  std::size_t at = 0;
  // The numbers follow from the edits: the half-transparent square on world/grass is 16 by 16,
  // hence 256 pixels. Four images are edited but only two count as replaced, because clearing
  // hidden colours in ui/logo and world/rock leaves them "Unchanged".
  for (const char* piece :
       {"\n$ morvex_make_sample .\n", "\n$ morvextexture -l\nui/button, 64, 64 - 00000207",
        "\n$ morvextexture -a --format=png --dir=work\n1 out of 6(0 %)",
        "\n$ morvex_edit_image --square=24,24,16,ff0000 work/ui/button.png\n",
        "\n$ morvex_edit_image --square=8,8,16,ff000080 work/world/grass.png\n",
        "\n$ morvex_edit_image --clear-hidden work/ui/logo.png\n",
        "\n$ morvex_edit_image --clear-hidden work/world/rock.png\n",
        "\n$ morvextexture --import=work --verbose\n"
        "Replaced(ui/button): PSNR 49.29 dB\r\n"
        "Unchanged(ui/icons)\r\n"
        "Unchanged(ui/logo)\r\n"
        "Unchanged(fonts/main)\r\n"
        "Replaced(world/grass): PSNR 27.11 dB, 256 half-transparent pixels made transparent or "
        "opaque: DXT1 holds one bit of alpha\r\n"
        "Unchanged(world/rock)\r\n"
        "Imported: 2 replaced, 4 unchanged, 0 refused\r\n",
        "\n$ morvextexture --restore\n"
        "Restored: texture.cache.hdr.rtc and texture.cache.data.rtc are the originals again\r\n",
        "\n$ cmp texture.cache.hdr.rtc original/texture.cache.hdr.rtc\n",
        "\n$ cmp texture.cache.data.rtc original/texture.cache.data.rtc\n"}) {
    // The search goes on one character past the start of the last match, not past its end, because
    // neighbouring pieces may share a newline. In "\n$ a\n$ b\n" the first piece is found at 0 and
    // the second at 4, on the newline that ends the first. A missing piece leaves the position
    // alone, so the later ones are still looked for.
    const std::size_t found = r.Out.find(piece, at);
    EXPECT_NE(found, std::string::npos) << piece << "\nin:\n" << r.Out;
    if (found != std::string::npos) at = found + 1;
  }

  // The cache is the generator's, byte for byte, as a fresh sample shows.
  RunOptions sample;
  sample.Program = MAKE_SAMPLE_PATH;
  // A separate run of the generator gives the reference, so the comparison does not rely on the
  // copies the demo made itself.
  ASSERT_EQ(RunTool({"fresh"}, dir.Path(), sample).Status, 0);
  for (const std::string& file : {Catalogue, Data}) {
    // Compared inside EXPECT_TRUE so that a difference names the file rather than printing binary
    // contents.
    EXPECT_TRUE(ReadFileBytes(dir / ("sample/" + file)) == ReadFileBytes(dir / ("fresh/" + file)))
        << file;
  }

  // Run again, the demo makes its folder anew; a folder of other files it leaves alone.
  EXPECT_EQ(RunDemo({"--no-build", "sample"}, dir.Path()).Status, 0);
  // The temporary folder itself now plays the folder given to the demo, and this file must survive
  // the refusal.
  dir.Write("notes.txt", "mine");
  const ToolResult refused = RunDemo({"--no-build", dir.Path()}, dir.Path());
  EXPECT_EQ(refused.Status, 2);
  EXPECT_EQ(refused.Err,
            "demo.sh: \"" + dir.Path() + "\" holds files of its own; give a new folder\n");
  EXPECT_EQ(dir.Read("notes.txt"), "mine");
}

// A colour is stored blue, green, red, alpha, so blue grows with x, green with y, and red is 90.
// The two left columns have alpha 0 but keep their colour, which gives --clear-hidden something to
// clear. Up to 26 columns or rows the factor 10 stays within a byte (25 * 10 = 250).
TRaster Picture(std::uint16_t width, std::uint16_t height) {
  TRaster raster(width, height, width, height);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      raster.Row(y)[x] = {static_cast<std::uint8_t>(10 * x), static_cast<std::uint8_t>(10 * y), 90,
                          static_cast<std::uint8_t>(x < 2 ? 0 : 255)};
    }
  }
  return raster;
}

ToolResult RunEditor(const std::vector<std::string>& arguments, const std::string& cwd) {
  RunOptions options;
  options.Program = EDIT_IMAGE_PATH;
  return RunTool(arguments, cwd, options);
}

// The edits in the order given, the image saved in its own format; a mistake leaves it as it was.
TEST(EditImageTest, PaintsAndClearsInOrderAndLeavesTheImageOnAMistake) {
  for (const char* extension : {".png", ".tga"}) {
    SCOPED_TRACE(extension);
    TempDir dir;
    const std::string name = std::string("a") + extension;
    const bool png = std::string(extension) == ".png";
    {
      // The braces end the file object's life before the editor opens the image.
      base::TFile file(::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_TRUE(file.IsOpen());
      png ? image::WritePng(file, Picture(8, 6)) : image::WriteTga(file, Picture(8, 6));
    }
    // The order shows in the result. The first square makes pixels (1,1) and (1,2) opaque, so the
    // clearing that follows must spare them. The last square starts at 6,4 with size 9 and runs
    // over the edge of the 8x6 image, so only the 2x2 pixels in the corner are painted.
    const ToolResult r = RunEditor(
        {"--square=1,1,2,ff8000", "--clear-hidden", "--square=6,4,9,00ff0080", name}, dir.Path());
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out + r.Err, "");
    const std::string bytes = dir.Read(name);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const TRaster after =
        png ? image::ReadPng(data, bytes.size()) : image::ReadTga(data, bytes.size());
    // The expected image applies the same three edits to each pixel, in the same order as the
    // command line; swapping the first two conditions would clear pixels that the square had
    // already covered.
    TRaster want = Picture(8, 6);
    for (std::size_t y = 0; y < 6; ++y) {
      for (std::size_t x = 0; x < 8; ++x) {
        TColor& p = want.Row(y)[x];
        // ff8000 is red, green, blue on the command line and is stored the other way round, as 0,
        // 0x80, 0xff.
        if (x >= 1 && x < 3 && y >= 1 && y < 3) p = {0, 0x80, 0xff, 255};
        if (p.A == 0) p = {0, 0, 0, 0};
        // No upper bound is needed, since the square would reach to 15 and the image ends before
        // that.
        if (x >= 6 && y >= 4) p = {0, 0xff, 0, 0x80};
      }
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.BottomUp()), after.ByteSize()),
              std::string(reinterpret_cast<const char*>(want.BottomUp()), want.ByteSize()));

    // Status 2 stands for a mistake in the command line, status 1 for a file that cannot be read.
    // "a.jpg" does not exist here either, yet it gets status 2: its name is refused before a
    // missing file is reported.
    const struct {
      std::vector<std::string> Args;
      int Status;
      std::string Error;
    } mistakes[] = {
        {{"--square=1,1,2", name},
         2,
         "morvex_edit_image: option \"--square\" takes X,Y,SIZE,RRGGBB or X,Y,SIZE,RRGGBBAA, not "
         "\"1,1,2\" (--help shows the usage)\n"},
        {{"--square=1,1,2,red", name},
         2,
         "morvex_edit_image: option \"--square\" takes X,Y,SIZE,RRGGBB or X,Y,SIZE,RRGGBBAA, not "
         "\"1,1,2,red\" (--help shows the usage)\n"},
        {{"--clear-hidden", "a.jpg"}, 2, "morvex_edit_image: \"a.jpg\" is no .png or .tga file\n"},
        {{"--clear-hidden", "missing.png"},
         1,
         "morvex_edit_image: missing.png: Unable to open file \"missing.png\": No such file or "
         "directory\n"},
    };
    for (const auto& m : mistakes) {
      // Reads two arguments, so a new case needs at least two.
      SCOPED_TRACE(m.Args[0] + " " + m.Args[1]);
      const ToolResult wrong = RunEditor(m.Args, dir.Path());
      EXPECT_EQ(wrong.Status, m.Status);
      EXPECT_EQ(wrong.Err, m.Error);
      // The bytes are those after the successful edit, so this holds the image to that state
      // through all the mistakes.
      EXPECT_TRUE(dir.Read(name) == bytes);
    }
    // In the .tga round this is half a TGA image under a .png name; the editor must fail with
    // status 1 on it as well.
    dir.Write("cut.png", bytes.substr(0, bytes.size() / 2));
    const ToolResult cut = RunEditor({"--clear-hidden", "cut.png"}, dir.Path());
    EXPECT_EQ(cut.Status, 1);
    // The exact listing also shows that the refused runs made neither a.jpg nor missing.png.
    EXPECT_EQ(dir.Listing(), name + " cut.png") << "no temporary left";
  }
}

}  // namespace
