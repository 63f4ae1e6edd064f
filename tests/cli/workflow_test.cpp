// The built tool as a modder uses it beyond the classic options: PNG and DDS output, a selection
// of textures, a folder of its own, help and version, and arguments of any length.

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/batch_scene.h"
#include "support/bytes.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

using testing_support::RunOptions;
using testing_support::RunTool;
using testing_support::TempDir;
using testing_support::TFixtureTexture;
using testing_support::ToolResult;

// Every line gets its own CRLF, the last one too, so an expected output of one line still ends in
// "\r\n", and an empty list gives an empty string.
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

// A few textures of both formats, odd sizes among them, with uncovered pixels and alpha.
std::vector<TFixtureTexture> Pictures() {
  std::vector<TFixtureTexture> entries = testing_support::SolidBatch(4, 8, "t");
  entries[0].Name = "ui/button";
  entries[1].Name = "ui/icons/star";
  entries[1].Width = 6;
  entries[1].Height = 9;
  // Two 8-byte blocks remain, since the stored data counts whole blocks only: 6 / 4 = 1 across and
  // 9 / 4 = 2 down. The remaining two columns and one row of pixels have no data.
  entries[1].Blocks = entries[1].Blocks.substr(0, 2 * 8);
  entries[2].Name = "world/rock";
  entries[2].Format = testing_support::FormatDXT5;
  entries[2].Blocks.clear();
  for (int b = 0; b < 4; ++b) {
    // The explicit length 8 keeps the zero byte inside the literal, which would otherwise end the
    // string early. Each turn adds 8 + 2 + 2 + 4 = 16 bytes, one DXT5 block, and four of them
    // cover 8 x 8.
    entries[2].Blocks += std::string("\x80\x10\xFF\x00\x49\x92\x24\x49", 8) +
                         testing_support::Le16(0xF81F) + testing_support::Le16(0x07E0) +
                         std::string("\x1B\xE4\xB1\x4E", 4);
  }
  entries[3].Name = "ui";  // the folder's name as a texture: "ui.png" beside "ui/"
  return entries;
}

// RGBA rows top to bottom, as libpng gives them.
std::string DecodePng(const std::string& bytes, std::uint32_t& width, std::uint32_t& height) {
  // libpng's simplified API wants the structure zeroed and its version set before reading begins.
  // A failure returns a word instead of pixels, so the caller's comparison fails and shows why.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return "unreadable";
  // The format must be set between the two read calls: PNG_IMAGE_SIZE depends on it, and libpng
  // converts to it, so a file without an alpha channel also comes out as four bytes per pixel,
  // with alpha 255.
  image.format = PNG_FORMAT_RGBA;
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return "undecodable";
  width = image.width;
  height = image.height;
  return pixels;
}

// The TGA's pixels (B G R A, bottom row first) as RGBA rows top to bottom.
std::string TgaAsRgba(const std::string& tga, std::uint32_t& width, std::uint32_t& height) {
  // The casts stop a byte of 0x80 or more from being sign-extended where char is signed. The sizes
  // are little-endian, low byte first.
  width = static_cast<std::uint8_t>(tga[12]) | static_cast<std::uint8_t>(tga[13]) << 8;
  height = static_cast<std::uint8_t>(tga[14]) | static_cast<std::uint8_t>(tga[15]) << 8;
  std::string out;
  // The test comes before the decrement, so an unsigned y runs from height - 1 down to 0 and a
  // height of 0 gives no turn. For height 9 the first row taken is y = 8, stored last and shown on
  // top.
  for (std::uint32_t y = height; y-- > 0;) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Pixels follow an 18-byte header, four bytes each. In the 6 x 9 picture, x = 1 in row y = 8
      // starts at 18 + 4 * (8 * 6 + 1) = 214.
      const std::string bgra = tga.substr(18 + 4 * (y * width + x), 4);
      out += {bgra[2], bgra[1], bgra[0], bgra[3]};
    }
  }
  return out;
}

// The TGA export serves as the reference: the same catalogue is exported to two folders, and both
// files of each texture are brought to the same RGBA layout before they are compared.
TEST(WorkflowTest, PngFilesHoldTheTgaPixels) {
  TempDir dir;
  testing_support::WriteCache(dir.Path(), Pictures());
  for (const bool noAlpha : {false, true}) {
    SCOPED_TRACE(noAlpha ? "-n" : "with alpha");
    std::vector<std::string> tga = {"-a", "--dir=tga"};
    std::vector<std::string> png = {"-a", "--dir=png", "--format=png"};
    if (noAlpha) {
      tga.push_back("-n");
      png.push_back("-n");
    }
    ASSERT_EQ(RunTool(tga, dir.Path()).Status, 0);
    ASSERT_EQ(RunTool(png, dir.Path()).Status, 0);
    for (const char* name : {"ui/button", "ui/icons/star", "world/rock", "ui"}) {
      SCOPED_TRACE(name);
      std::uint32_t w1 = 0, h1 = 0, w2 = 0, h2 = 0;
      const std::string want = TgaAsRgba(dir.Read(std::string("tga/") + name + ".tga"), w1, h1);
      const std::string got = DecodePng(dir.Read(std::string("png/") + name + ".png"), w2, h2);
      // Sizes are compared apart from the pixels, because 6 x 9 and 9 x 6 would give strings of
      // the same length.
      EXPECT_EQ(w1, w2);
      EXPECT_EQ(h1, h2);
      EXPECT_EQ(want, got);
    }
  }
}

TEST(WorkflowTest, DdsFilesHoldTheBlocksAsTheyAre) {
  TempDir dir;
  const std::vector<TFixtureTexture> entries = Pictures();
  testing_support::WriteCache(dir.Path(), entries);
  ASSERT_EQ(RunTool({"-a", "--format=dds"}, dir.Path()).Status, 0);
  const std::string button = dir.Read("ui/button.dds");
  // The header is 128 bytes, the 4-byte magic included, and the four-character format code sits at
  // offset 84. The size is asserted first because substr throws when its start lies past the end.
  ASSERT_EQ(button.size(), 128 + entries[0].Blocks.size());
  EXPECT_EQ(button.substr(0, 4), "DDS ");
  EXPECT_EQ(button.substr(84, 4), "DXT1");
  EXPECT_EQ(button.substr(128), entries[0].Blocks);
  const std::string rock = dir.Read("world/rock.dds");
  EXPECT_EQ(rock.substr(84, 4), "DXT5");
  EXPECT_EQ(rock.substr(128), entries[2].Blocks);
  // 6 x 9: two blocks of the grid, then transparent black for the last column and rows.
  const std::string star = dir.Read("ui/icons/star.dds");
  // DDS rounds a partial block up, so 6 x 9 needs 2 x 3 blocks of 8 bytes, 48 in all, although the
  // texture stores only two.
  ASSERT_EQ(star.size(), 128 + 2 * 3 * 8u);
  // In DXT1, two equal end colours select the mode with a transparent entry, and index bits that
  // are all ones pick that entry for all 16 pixels.
  const std::string clear = std::string(4, '\0') + std::string(4, '\xFF');
  // Blocks go row by row: stored block 0 and a clear one, stored block 1 and a clear one, then a
  // row of two clear ones. Appending the padding at the end instead would move block 1 into the
  // right column.
  EXPECT_EQ(star.substr(128), entries[1].Blocks.substr(0, 8) + clear +
                                  entries[1].Blocks.substr(8, 8) + clear + clear + clear);
}

TEST(WorkflowTest, TheFormatComesFromTheOptionOrTheOutputName) {
  TempDir dir;
  testing_support::WriteCache(dir.Path(), Pictures());
  const struct {
    const char* label;
    std::vector<std::string> Args;
    std::string Written;
    // The first four bytes of the expected file, which tell the real format whatever the name
    // says. The TGA value needs an explicit length because it starts with zero bytes.
    std::string Magic;
  } cases[] = {
      {"--format=png without -o", {"-e", "ui/button", "--format=png"}, "texture.png", "\x89PNG"},
      {"--format=dds without -o", {"-e", "ui/button", "--format=dds"}, "texture.dds", "DDS "},
      {"-o ending .PNG", {"-e", "ui/button", "-o", "out.PNG"}, "out.PNG", "\x89PNG"},
      {"-o ending .dds", {"-e", "ui/button", "--output=out.dds"}, "out.dds", "DDS "},
      {"-o with another ending",
       {"-e", "ui/button", "-o", "out.png.bak"},
       "out.png.bak",
       std::string("\0\0\x02\0", 4)},
      {"--format wins over -o",
       {"-e", "ui/button", "-o", "out.dds", "--format=tga"},
       "out.dds",
       std::string("\0\0\x02\0", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ToolResult r = RunTool(c.Args, dir.Path());
    EXPECT_EQ(r.Status, 0) << r.Out;
    // The file is removed after each case, since two cases write out.dds and the later one must
    // not be judged by the earlier one's file.
    EXPECT_EQ(dir.Read(c.Written).substr(0, 4), c.Magic);
    ::unlink((dir / c.Written).c_str());
  }
}

// PNG has no image of a zero side, and DDS readers refuse one: such an export fails after the
// payload checks, before the output is touched, and the batch goes on.
TEST(WorkflowTest, AnImageOfNoPixelsFailsBeforeTheOutputIsTouched) {
  TempDir dir;
  std::vector<TFixtureTexture> entries = testing_support::SolidBatch(2, 8, "t");
  entries[0].Name = "flat";
  entries[0].Height = 0;
  // No pixels means no blocks, so the empty payload agrees with the size and the failure comes
  // from the output format alone.
  entries[0].Blocks.clear();
  testing_support::WriteCache(dir.Path(), entries);
  for (const std::string format : {"png", "dds"}) {
    SCOPED_TRACE(format);
    // The old content is a marker: if the tool opened or truncated the output before refusing, the
    // check below would no longer read "old".
    dir.Write("flat." + format, "old");
    const ToolResult r = RunTool({"-a", "--format=" + format}, dir.Path());
    EXPECT_EQ(r.Status, 1);
    std::string upper = format;
    // This arithmetic holds for lowercase letters only, which is all that "png" and "dds" contain.
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    EXPECT_EQ(r.Err, "Error while exporting(flat): " + upper +
                         " cannot hold an image of width or height 0\r\n");
    EXPECT_EQ(dir.Read("flat." + format), "old");
    // t1 comes after the failing entry, so its file shows that the batch went on even though the
    // status is 1.
    EXPECT_TRUE(dir.Exists("t1." + format));
  }
  EXPECT_EQ(RunTool({"-a"}, dir.Path()).Status, 0) << "a TGA of a zero side is its header alone";
}

TEST(WorkflowTest, MatchSelectsWhatIsListedAndExported) {
  TempDir dir;
  testing_support::WriteCache(dir.Path(), Pictures());
  // The star reaches across '/', so ui/icons/star is selected too, while the texture named plain
  // "ui" is not. The last column is the data size in hex: 0x20 is four 8-byte blocks, 0x10 is two.
  const ToolResult listed = RunTool({"-l", "--match=ui/*"}, dir.Path());
  EXPECT_EQ(listed.Out, Lines({"ui/button, 8, 8 - 00000205 - 00000020",
                               "ui/icons/star, 6, 9 - 00000205 - 00000010"}));
  // Several patterns add up: a texture is taken if one of them matches. Both spellings of the
  // option, with a space and with '=', are used in one call.
  const ToolResult two = RunTool({"-l", "--match", "world/*", "--match=ui"}, dir.Path());
  EXPECT_EQ(two.Out,
            Lines({"world/rock, 8, 8 - 00000207 - 00000040", "ui, 8, 8 - 00000205 - 00000020"}));

  // The progress total counts the two selected textures, not the four in the catalogue.
  const ToolResult batch = RunTool({"-a", "--match=*star", "--match=w*", "--dir=out"}, dir.Path());
  EXPECT_EQ(batch.Status, 0);
  EXPECT_EQ(batch.Out, Lines({"1 out of 2(0 %) Approx time left: 0 minutes",
                              "2 out of 2(100 %) Approx time left: 0 minutes"}));
  EXPECT_EQ(testing_support::Tree(dir / "out").find("button"), std::string::npos);
  EXPECT_TRUE(dir.Exists("out/ui/icons/star.tga"));
  EXPECT_TRUE(dir.Exists("out/world/rock.tga"));

  // A selection that matches nothing is an error, reported once even though both listing and
  // export were asked for.
  const ToolResult none = RunTool({"-a", "-l", "--match=nothing*"}, dir.Path());
  EXPECT_EQ(none.Out, "");
  EXPECT_EQ(none.Err, "No texture matches --match=nothing*\r\n");
  EXPECT_EQ(none.Status, 1);
  // The export by name looks at the exact name, whatever --match says.
  EXPECT_EQ(RunTool({"-e", "ui", "--match=world/*", "-o", "byname.tga"}, dir.Path()).Status, 0);
  EXPECT_TRUE(dir.Exists("byname.tga"));
}

TEST(WorkflowTest, DirIsMadeWithItsParents) {
  TempDir dir;
  testing_support::WriteCache(dir.Path(), Pictures());
  // The tool inherits this mask, so new folders get 0777 & ~027 = 0750. It is restored right after
  // the run so that it does not affect later tests.
  const mode_t saved = ::umask(027);
  const ToolResult r = RunTool({"-a", "--dir=exports/2026/ui"}, dir.Path());
  ::umask(saved);
  EXPECT_EQ(r.Status, 0);
  // The folder in the texture's own name is kept below --dir, hence "ui" twice.
  EXPECT_TRUE(dir.Exists("exports/2026/ui/ui/button.tga"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "exports/2026").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // A plain file stands where a parent folder is needed, so the folder cannot be made and the run
  // ends with 217.
  dir.Write("file", "a file");
  const ToolResult refused = RunTool({"-a", "--dir=file/sub"}, dir.Path());
  EXPECT_EQ(refused.Status, 217);
  EXPECT_NE(refused.Out.find("EFOpenError: Unable to open file \"file/sub\""), std::string::npos);
}

// Only '/' separates folders. fnmatch takes a backslash in a pattern as an escape, so a pattern
// doubles it to match one.
TEST(WorkflowTest, ABackslashIsPartOfTheNameAndEscapedInAPattern) {
  TempDir dir;
  std::vector<TFixtureTexture> entries = testing_support::SolidBatch(2, 8, "t");
  entries[0].Name = "ui\\button";
  entries[1].Name = "uibutton";
  testing_support::WriteCache(dir.Path(), entries);
  // After C++ unescaping the tool receives two backslashes, which fnmatch reads as one literal
  // backslash.
  EXPECT_EQ(RunTool({"-l", "--match=ui\\\\button"}, dir.Path()).Out,
            Lines({"ui\\button, 8, 8 - 00000205 - 00000020"}));
  // Here a single backslash arrives. It escapes the 'b', which then stands for itself, so the
  // pattern matches the name without a backslash.
  EXPECT_EQ(RunTool({"-l", "--match=ui\\button"}, dir.Path()).Out,
            Lines({"uibutton, 8, 8 - 00000205 - 00000020"}));

  const ToolResult batch = RunTool({"-a", "--dir=out"}, dir.Path());
  EXPECT_EQ(batch.Status, 0);
  EXPECT_TRUE(dir.Exists("out/ui\\button.tga"));
  EXPECT_TRUE(dir.Exists("out/uibutton.tga"));
  EXPECT_FALSE(dir.Exists("out/ui"));
}

TEST(WorkflowTest, HelpAndVersionRunNothingElse) {
  TempDir dir;  // no catalogue: anything that read one would end with 217
  // Help stands between two actions, to show that its position does not matter and that neither
  // action runs.
  const ToolResult help = RunTool({"-l", "--help", "-a"}, dir.Path());
  EXPECT_EQ(help.Status, 0);
  for (const char* text :
       {"--format", "--match", "--dir", "--version", "-h, --header", "217", "man morvextexture"}) {
    EXPECT_NE(help.Out.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(help.Out.find("An unhandled exception"), std::string::npos);
  const ToolResult version = RunTool({"--version"}, dir.Path());
  EXPECT_EQ(version.Status, 0);
  EXPECT_EQ(version.Out.substr(0, 14), "morvextexture ");
  EXPECT_EQ(version.Out.substr(version.Out.size() - 2), "\r\n");
  EXPECT_EQ(dir.Listing(), "");
}

TEST(WorkflowTest, AUsageErrorEndsTheRunBeforeAnythingIsDone) {
  TempDir dir;
  testing_support::WriteCache(dir.Path(), Pictures());
  const std::string path = testing_support::ToolPath();
  // Format names are case-sensitive while an output ending is not: "PNG" is refused as a value,
  // but x.DDS selects DDS and therefore clashes with -n just as --format=dds does.
  const std::vector<std::string> cases[] = {
      {"-a", "--format=PNG"}, {"-a", "--format"},           {"-a", "--dir="},
      {"-a", "--help=me"},    {"-a", "-n", "--format=dds"}, {"-e", "ui", "-o", "x.DDS", "-n"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    const ToolResult r = RunTool(args, dir.Path());
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Out.compare(0, path.size(), path), 0) << r.Out;
    // The first CRLF is also the end of the output, which proves there is exactly one line.
    EXPECT_EQ(r.Out.find("\r\n"), r.Out.size() - 2) << "one line: " << r.Out;
    // Only the two fixture files are left, so no output was created before the error.
    EXPECT_EQ(dir.Listing(), "texture.cache.data.rtc texture.cache.hdr.rtc");
  }
  // A name typed short of a new option is still the classic table's: --form is no option there,
  // and --at is part of "data".
  const ToolResult form = RunTool({"-l", "--form=png"}, dir.Path());
  EXPECT_EQ(form.Status, 0);
  EXPECT_EQ(form.Out.substr(0, form.Out.find("\r\n") + 2),
            path + " unrecognized option \"--form\"\r\n");
  const ToolResult at = RunTool({"-l", "--at=missing.rtc"}, dir.Path());
  EXPECT_EQ(at.Status, 0);  // the data file is not read by -l
}

TEST(WorkflowTest, ArgumentsAreTakenWhole) {
  TempDir dir;
  std::vector<TFixtureTexture> entries = testing_support::SolidBatch(2, 8, "t");
  // The name is 295 bytes long, so a lookup that cut it at 255 would not find the texture.
  const std::string longName = std::string(290, 'n') + "/tail";
  entries[0].Name = longName;
  testing_support::WriteCache(dir.Path(), entries);
  // Folder and file name each stay below the usual 255-byte limit for one path component, while
  // the joined path exceeds it. Cut at 255, the path would keep just four of the forty 'o's and no
  // ending.
  const std::string folder = std::string(250, 'f');
  ASSERT_EQ(::mkdir((dir / folder).c_str(), 0777), 0);
  const std::string output = folder + "/" + std::string(40, 'o') + ".tga";  // 295 bytes
  const ToolResult r = RunTool({"-e", longName, "-o", output}, dir.Path());
  EXPECT_EQ(r.Status, 0) << r.Out;
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(dir.Read(output).size(), 18 + 8 * 8 * 4u);
  EXPECT_EQ(testing_support::Tree(dir / folder).find("\n"),
            testing_support::Tree(dir / folder).size() - 1)
      << "one file, under its whole name";
}

TEST(WorkflowTest, EveryFormatGivesTheSameFilesOnManyThreads) {
  const std::vector<TFixtureTexture> entries = testing_support::MixedBatch();
  for (const char* format : {"png", "dds"}) {
    SCOPED_TRACE(format);
    std::string expected;
    for (const char* workers : {"0", "8"}) {
      // Each run gets a fresh folder, so files left by the first cannot stand in for ones the
      // second failed to write.
      TempDir dir;
      testing_support::WriteCache(dir.Path(), entries);
      RunOptions options;
      options.Env = {{"MORVEXTEXTURE_THREADS", workers}};
      const ToolResult r =
          RunTool({"-a", std::string("--format=") + format, "--dir=out"}, dir.Path(), options);
      // Status, messages and file tree are joined into one string, so a single comparison covers
      // them all. The minutes left are taken out because they depend on the speed of the run.
      const std::string outcome = std::to_string(r.Status) +
                                  testing_support::WithoutMinutes(r.Out) + r.Err +
                                  testing_support::Tree(dir / "out");
      // The outcome starts with the status digits and is never empty, so only the first run, with
      // "0", sets the reference.
      if (expected.empty()) expected = outcome;
      EXPECT_EQ(outcome, expected);
      EXPECT_EQ(outcome.find(".morvextexture-"), std::string::npos);
    }
  }
}

}  // namespace

TEST(WorkflowTest, TheCatalogueIsNeverAnOutput) {
  TempDir dir;
  // Large enough to be exported ahead of its turn on many threads, small enough to be quick.
  std::vector<TFixtureTexture> entries = testing_support::SolidBatch(2, 256, "t");
  entries[0].Name = "cat";
  testing_support::WriteCache(dir.Path(), entries);
  // The catalogue now bears the very name that exporting the texture "cat" would write, so a plain
  // batch collides with its own input.
  ASSERT_EQ(::rename((dir / "texture.cache.hdr.rtc").c_str(), (dir / "cat.tga").c_str()), 0);
  const std::string catalogue = dir.Read("cat.tga");
  // Both links lead to the catalogue under other names, so comparing path text alone would not
  // recognise them.
  ASSERT_EQ(::symlink("cat.tga", (dir / "link.tga").c_str()), 0);
  ASSERT_EQ(::link((dir / "cat.tga").c_str(), (dir / "hard.tga").c_str()), 0);
  const std::string refused = "Unable to open file \"";
  for (const char* output : {"cat.tga", "./cat.tga", "link.tga", "hard.tga"}) {
    SCOPED_TRACE(output);
    const ToolResult r = RunTool({"-h", "cat.tga", "-e", "t1", "-o", output}, dir.Path());
    EXPECT_EQ(r.Status, 1);
    // The message repeats the path as it was typed, not the file it leads to. An export by name
    // reports on standard output without the texture's name; the batch below reports on standard
    // error with it.
    EXPECT_EQ(r.Out, Lines({"Error while exporting: " + refused + output + "\""}));
    EXPECT_EQ(dir.Read("cat.tga"), catalogue);
  }
  // The refusal must be the same with and without worker threads, and it costs only the one
  // texture: t1 is still written.
  for (const char* threads : {"0", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    RunOptions options;
    options.Env = {{"MORVEXTEXTURE_THREADS", threads}};
    const ToolResult r = RunTool({"-h", "cat.tga", "-a"}, dir.Path(), options);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, Lines({"Error while exporting(cat): " + refused + "cat.tga\""}));
    EXPECT_EQ(dir.Read("cat.tga"), catalogue);
    EXPECT_TRUE(dir.Exists("t1.tga"));
  }
}
