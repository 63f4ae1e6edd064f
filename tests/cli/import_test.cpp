// --import=DIR through the built tool: the round trip of each format, the drift over several
// rounds, --quality, the refusals, names confined to DIR, interrupts and a full disk during the
// append, --cache-out and the usage errors.

#include "cli/import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "cache/catalogue.h"
#include "image/dds.h"
#include "image/encode.h"
#include "image/mip_levels.h"
#include "image/png.h"
#include "image/raster.h"
#include "image/read_image.h"
#include "image/texture.h"
#include "support/cache_writer.h"
#include "support/private_tmpfs.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "support/update_scene.h"

namespace {

using image::TColor;
using image::TImageFormat;
using image::TRaster;
using testing_support::FormatDXT1;
using testing_support::FormatDXT5;
using testing_support::ReadFileBytes;
using testing_support::RunOptions;
using testing_support::RunTool;
using testing_support::TempDir;
using testing_support::TFileStamp;
using testing_support::TFixtureTexture;
using testing_support::ToolResult;

// Most tests run the tool without -h or -d, so these two names have to be the ones it looks for by
// default in its working folder.
const std::string Catalogue = testing_support::CatalogueName;
const std::string Data = testing_support::DataName;

// Ends each line with CR LF, the last one too, so an expected report also pins the final line
// ending. An empty list gives an empty string.
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

// The report with every PSNR figure as "X".
std::string WithoutPsnr(const std::string& out) {
  // The pattern wants exactly two decimals before " dB": "PSNR 41.07 dB" becomes "PSNR X dB",
  // while a figure with one or three decimals stays as it is and fails the comparison.
  return std::regex_replace(out, std::regex("PSNR [0-9]+\\.[0-9][0-9] dB"), "PSNR X dB");
}

// A smooth picture with soft alpha and a few hard edges, as painted textures are.
TRaster Painting(std::uint16_t width, std::uint16_t height, unsigned seed) {
  // The same size and seed give the same picture on any machine, since the standard fixes the
  // numbers mt19937 yields. Tests rely on this to build identical caches several times.
  TRaster raster(width, height, width, height);
  std::mt19937 random(seed);
  // The seed acts through this shift alone, so two seeds whose first draws agree modulo 64 paint
  // the same picture.
  const int phase = static_cast<int>(random() % 64);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      // A ramp from 0 at the left edge to 255 at the right: in a width of 16, x = 5 gives 85 and x
      // = 15 gives 255. The max keeps a side of 1 from dividing by zero.
      const int v = static_cast<int>(x * 255 / std::max(1, width - 1));
      const int w = static_cast<int>(y * 255 / std::max(1, height - 1));
      // The first channel wraps past 255, which makes one hard edge. The third flips between 40
      // and 200 in cells of 5 by 3 pixels, which do not line up with the 4x4 blocks. The last,
      // alpha, runs from 255 down to 192 and starts again, so no pixel is close to transparent.
      raster.Row(y)[x] =
          TColor{static_cast<std::uint8_t>((v + phase) % 256), static_cast<std::uint8_t>(w),
                 static_cast<std::uint8_t>((x / 5 + y / 3) % 2 ? 200 : 40),
                 static_cast<std::uint8_t>(255 - (x + y) % 64)};
    }
  }
  return raster;
}

// Returns the blocks as a byte string, the form that both a fixture's Blocks and AddPayload take.
// The options are left at their defaults.
std::string Encoded(const TRaster& raster, std::uint16_t format) {
  const image::TEncodedBlocks blocks = image::EncodeBlocks(raster, format, {});
  return std::string(reinterpret_cast<const char*>(blocks.Bytes.data()), blocks.Bytes.size());
}

// Builds a consistent texture whose payload travels in Blocks, without fragment records. Tests
// that need a broken one change a field afterwards, as the refusal cases do with Format and
// Blocks.
TFixtureTexture Painted(const std::string& name, std::uint16_t format, std::uint16_t width,
                        std::uint16_t height, unsigned seed) {
  TFixtureTexture texture;
  texture.Name = name;
  texture.Format = format;
  texture.Width = width;
  texture.Height = height;
  // The blocks follow the format passed in. Changing Format later leaves them as they are.
  texture.Blocks = Encoded(Painting(width, height, seed), format);
  return texture;
}

// The expected report line "kept 40 bytes past the top level" spells this number out, so the two
// have to change together.
constexpr std::size_t KeptTail = 40;  // "mips" holds this many bytes past its top level

// Textures of both formats, a side that is no multiple of 4, a folder in a name, one whose payload
// holds bytes past the top level and a second fragment, and a name with a control character.
void WriteMixedCache(const std::string& folder) {
  testing_support::TDataFileBuilder data;
  // No entry refers to these bytes. The check that the old data file is a prefix of the new one
  // covers them as well.
  data.AddBytes("lead");
  // 8x8 pixels are 2x2 blocks of 16 bytes, so the top level takes 64 bytes. The edit test uses
  // that 64 to find where the kept bytes begin.
  const std::string mipsTop = Encoded(Painting(8, 8, 4), FormatDXT5);
  // The first fragment holds 64 + 40 = 104 bytes, the second 32 bytes of its own. An import may
  // replace the first record and has to leave the second alone.
  const std::vector<testing_support::TFragmentRecord> mipsFragments = {
      data.AddPayload(mipsTop + testing_support::RandomBytes(KeptTail, 9)),
      data.AddPayload(testing_support::RandomBytes(32, 10))};
  // The order here is the order of the lines in the tool's report, which the tests compare as a
  // whole. "odd", at 10x6, takes 3x2 blocks, the last column and row partly filled.
  const std::vector<TFixtureTexture> textures = {
      Painted("a", FormatDXT1, 16, 16, 1),
      Painted("ui/b", FormatDXT5, 8, 8, 2),
      Painted("odd", FormatDXT1, 10, 6, 3),
      testing_support::Listed("mips", FormatDXT5, 8, 8, mipsFragments),
      Painted("bell\a", FormatDXT1, 4, 4, 5),
  };
  // Painted textures carry Blocks but no fragments, and this call alone sees both them and the
  // data builder. It therefore has to come before data.Bytes() is written out.
  std::string catalogue = testing_support::EncodeCatalogue(textures, data);
  testing_support::WriteFile(folder + "/" + Catalogue, catalogue);
  testing_support::WriteFile(folder + "/" + Data, data.Bytes());
}

// What the tool's files hold and when they were last touched.
struct TCacheState {
  // The full bytes are kept beside the stamps: bytes show a changed content, stamps also show a
  // file rewritten with the same content.
  std::string CatalogueBytes;
  std::string DataBytes;
  TFileStamp CatalogueStamp;
  TFileStamp DataStamp;
  // Whether CATALOGUE.orig exists; its content is not kept here.
  bool Original = false;
};

// Taken before a run and handed to ExpectUntouched after it. Anything the test itself writes to
// the catalogue or data file has to be done before this call.
TCacheState StateOf(const std::string& folder) {
  TCacheState state;
  state.CatalogueBytes = ReadFileBytes(folder + "/" + Catalogue);
  state.DataBytes = ReadFileBytes(folder + "/" + Data);
  state.CatalogueStamp = testing_support::StampOf(folder + "/" + Catalogue);
  state.DataStamp = testing_support::StampOf(folder + "/" + Data);
  state.Original = testing_support::StampOf(folder + "/" + Catalogue + ".orig").Exists;
  return state;
}

// Compares the folder with an earlier StateOf. The checks are EXPECTs, so one run reports
// everything that changed, and the byte comparisons go through EXPECT_TRUE so that a failure does
// not print whole binary files.
void ExpectUntouched(const TCacheState& before, const std::string& folder) {
  const TCacheState after = StateOf(folder);
  EXPECT_TRUE(after.CatalogueBytes == before.CatalogueBytes) << "the catalogue changed";
  EXPECT_TRUE(after.DataBytes == before.DataBytes) << "the data file changed";
  EXPECT_TRUE(after.CatalogueStamp == before.CatalogueStamp) << "the catalogue was touched";
  EXPECT_TRUE(after.DataStamp == before.DataStamp) << "the data file was touched";
  // Compared with the earlier state and not with false, because the edit test calls this when a
  // first import has already left a CATALOGUE.orig.
  EXPECT_EQ(after.Original, before.Original) << "CATALOGUE.orig";
  EXPECT_TRUE(testing_support::TemporariesIn(folder).empty());
}

// The caller supplies the name store and declares it ahead of the entries, so it outlives them.
// Tests that hold two catalogues at once use a store for each.
std::vector<cache::TTexture> EntriesOf(const std::string& catalogue, cache::TNameStore& names) {
  std::vector<cache::TTexture> textures;
  cache::ReadCatalogue(catalogue, textures, names);
  return textures;
}

// The result includes the dot, since callers append it straight to a name: "work/a" becomes
// "work/a.png".
std::string ExtensionOf(TImageFormat format) {
  return std::string(image::InfoOf(format).Extension);
}

// Serves as the value of --format= and as the suffix of the parameterised tests' names, where
// GoogleTest accepts only letters, digits and underscores.
std::string NameOf(TImageFormat format) { return std::string(image::InfoOf(format).Name); }

// For formats that decode to pixels, here PNG and TGA. The raster is dereferenced unchecked, so
// the file has to be a valid image; the DDS test calls ReadImage itself and uses its Dds member.
TRaster ReadPicture(const std::string& path, TImageFormat format) {
  const std::string bytes = ReadFileBytes(path);
  return *image::ReadImage(format, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                           bytes.size())
              .Raster;
}

// Creates the file or replaces its content; the folder has to exist already. A failed ASSERT
// leaves this helper only, and the calling test goes on.
void WritePicture(const std::string& path, TImageFormat format, const TRaster& raster) {
  base::TFile file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(file.IsOpen()) << path;
  // Anything other than Png is written as TGA, so Dds must not be passed in.
  if (format == TImageFormat::Png) {
    image::WritePng(file, raster);
  } else {
    image::WriteTga(file, raster);
  }
}

// Changes the pixels of the image at `path` as `edit` does, in the format it is in.
void Edit(const std::string& path, TImageFormat format, const std::function<void(TRaster&)>& edit) {
  // The picture is read completely before WritePicture truncates the same path. Pixels that `edit`
  // leaves alone go back with the values they were read with, which is what lets a test expect a
  // single changed block.
  TRaster raster = ReadPicture(path, format);
  edit(raster);
  WritePicture(path, format, raster);
}

// The coordinates are not checked: x and y have to lie inside the raster.
void SetPixel(TRaster& raster, std::size_t x, std::size_t y, TColor color) {
  raster.Row(y)[x] = color;
}

// The tool's result with the import's progress lines left out: whether they appear depends on
// how loaded the machine is.
ToolResult Tool(const std::vector<std::string>& arguments, const std::string& cwd,
                RunOptions options = {}) {
  ToolResult r = RunTool(arguments, cwd, options);
  r.Out = testing_support::WithoutProgress(r.Out);
  return r;
}

// `dir` is passed on as it is, so a relative one lies beneath `cwd`. A texture lands under its own
// name plus the extension, for example work/ui/b.png for "ui/b", which is where --import=work then
// looks for it.
ToolResult ExportAll(const std::string& cwd, TImageFormat format, const std::string& dir = "work") {
  return Tool({"-a", "--format=" + NameOf(format), "--dir=" + dir}, cwd);
}

// ---- the round trip ----------------------------------------------------------------------------

class ImportRoundTripTest : public ::testing::TestWithParam<TImageFormat> {};

// Exported and imported untouched: every texture unchanged, nothing written anywhere, for every
// number of threads.
TEST_P(ImportRoundTripTest, AnUntouchedExportChangesNothing) {
  const TImageFormat format = GetParam();
  TempDir dir;
  WriteMixedCache(dir.Path());
  ASSERT_EQ(ExportAll(dir.Path(), format).Status, 0);
  const TCacheState before = StateOf(dir.Path());
  for (const char* threads : {"0", "4"}) {
    SCOPED_TRACE(threads);
    RunOptions options;
    options.Env = {{"MORVEXTEXTURE_THREADS", threads}};
    const ToolResult r = Tool({"--import=work"}, dir.Path(), options);
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Out, Lines({"Imported: 0 replaced, 5 unchanged, 0 refused"}));
    EXPECT_EQ(r.Err, "");
    const ToolResult verbose = Tool({"--import=work", "--verbose"}, dir.Path(), options);
    EXPECT_EQ(verbose.Status, 0);
    EXPECT_EQ(verbose.Out,
              Lines({"Unchanged(a)", "Unchanged(ui/b)", "Unchanged(odd)", "Unchanged(mips)",
                     "Unchanged(bell\a)", "Imported: 0 replaced, 5 unchanged, 0 refused"}));
    EXPECT_EQ(verbose.Err, "");
    ExpectUntouched(before, dir.Path());
  }
}

// One pixel edited: that texture alone is replaced, one block of it; every other entry and payload
// stays byte for byte, the old bytes of the data file too, and CATALOGUE.orig holds the catalogue
// as it was. Imported again, the same image changes nothing, and a later import keeps the first
// CATALOGUE.orig.
class ImportEditTest : public ::testing::TestWithParam<TImageFormat> {};

TEST_P(ImportEditTest, OneEditedPixelReplacesThatTextureAlone) {
  const TImageFormat format = GetParam();
  TempDir dir;
  WriteMixedCache(dir.Path());
  ASSERT_EQ(ExportAll(dir.Path(), format).Status, 0);
  const TCacheState before = StateOf(dir.Path());
  const std::vector<std::string> oldPayloads =
      testing_support::PayloadsOf(dir / Catalogue, dir / Data);
  Edit(dir / ("work/a" + ExtensionOf(format)), format, [](TRaster& r) {
    SetPixel(r, 5, 6, {10, 200, 30, 255});
  });
  Edit(dir / ("work/mips" + ExtensionOf(format)), format, [](TRaster& r) {
    SetPixel(r, 1, 1, {0, 0, 255, 255});
  });

  const ToolResult r = Tool({"--import=work", "--verbose"}, dir.Path());
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(WithoutPsnr(r.Out),
            Lines({"Replaced(a): PSNR X dB", "Unchanged(ui/b)", "Unchanged(odd)",
                   "Replaced(mips): PSNR X dB, kept 40 bytes past the top level",
                   "Unchanged(bell\a)", "Imported: 2 replaced, 3 unchanged, 0 refused"}));
  EXPECT_EQ(r.Err, "");

  const TCacheState after = StateOf(dir.Path());
  EXPECT_TRUE(ReadFileBytes(dir / (Catalogue + ".orig")) == before.CatalogueBytes);
  EXPECT_TRUE(after.DataBytes.substr(0, before.DataBytes.size()) == before.DataBytes);
  cache::TNameStore oldNames, newNames;
  const std::vector<cache::TTexture> oldEntries = EntriesOf(dir / (Catalogue + ".orig"), oldNames);
  const std::vector<cache::TTexture> newEntries = EntriesOf(dir / Catalogue, newNames);
  ASSERT_EQ(newEntries.size(), oldEntries.size());
  const std::vector<std::string> newPayloads =
      testing_support::PayloadsOf(dir / Catalogue, dir / Data);
  for (std::size_t k = 0; k < oldEntries.size(); ++k) {
    SCOPED_TRACE(oldEntries[k].Name);
    const cache::TTexture& o = oldEntries[k];
    const cache::TTexture& n = newEntries[k];
    EXPECT_EQ(n.Name, o.Name);
    EXPECT_EQ(n.Format, o.Format);
    EXPECT_EQ(n.Width, o.Width);
    EXPECT_EQ(n.Height, o.Height);
    ASSERT_EQ(n.Fragments.size(), o.Fragments.size());
    for (std::size_t f = 1; f < o.Fragments.size(); ++f) {
      EXPECT_EQ(n.Fragments[f].Offset, o.Fragments[f].Offset);
      EXPECT_EQ(n.Fragments[f].PackedSize, o.Fragments[f].PackedSize);
    }
    const bool edited = o.Name == "a" || o.Name == "mips";
    EXPECT_EQ(n.Fragments[0].Offset != o.Fragments[0].Offset, edited);
    if (!edited) {
      EXPECT_TRUE(newPayloads[k] == oldPayloads[k]);
      continue;
    }
    // One block differs: the one of the edited pixel.
    const std::size_t blockBytes = o.Format == FormatDXT1 ? 8 : 16;
    ASSERT_EQ(newPayloads[k].size(), oldPayloads[k].size());
    std::vector<std::size_t> changed;
    for (std::size_t b = 0; b * blockBytes < oldPayloads[k].size(); ++b) {
      if (newPayloads[k].compare(b * blockBytes, blockBytes, oldPayloads[k], b * blockBytes,
                                 blockBytes) != 0) {
        changed.push_back(b);
      }
    }
    EXPECT_EQ(changed, std::vector<std::size_t>{o.Name == "a" ? 4u + 1u : 0u});
    if (o.Name == "mips") {
      EXPECT_TRUE(newPayloads[k].substr(64) == oldPayloads[k].substr(64)) << "the bytes kept";
    }
  }

  // Once more: the image now equals nothing the cache exports, but it encodes to what is there.
  const TCacheState replaced = StateOf(dir.Path());
  const ToolResult again = Tool({"--import=work"}, dir.Path());
  EXPECT_EQ(again.Status, 0);
  EXPECT_EQ(again.Out, Lines({"Imported: 0 replaced, 5 unchanged, 0 refused"}));
  ExpectUntouched(replaced, dir.Path());

  Edit(dir / ("work/ui/b" + ExtensionOf(format)), format, [](TRaster& r) {
    SetPixel(r, 7, 7, {1, 2, 3, 4});
  });
  EXPECT_EQ(Tool({"--import=work", "--match=ui/*"}, dir.Path()).Status, 0);
  EXPECT_TRUE(ReadFileBytes(dir / (Catalogue + ".orig")) == before.CatalogueBytes)
      << "CATALOGUE.orig keeps the first catalogue";
  EXPECT_NE(ReadFileBytes(dir / Catalogue), replaced.CatalogueBytes);
}

// Any number of threads gives the same lines and the same cache.
TEST_P(ImportEditTest, ManyThreadsImportWhatOneThreadImports) {
  const TImageFormat format = GetParam();
  std::vector<std::string> outs, catalogues, datas;
  for (const char* threads : {"0", "1", "7"}) {
    TempDir dir;
    std::vector<TFixtureTexture> textures;
    for (unsigned k = 0; k < 12; ++k) {
      textures.push_back(Painted("t" + std::to_string(k), k % 2 ? FormatDXT5 : FormatDXT1,
                                 static_cast<std::uint16_t>(8 + 4 * k), 12, k));
    }
    testing_support::WriteCache(dir.Path(), textures);
    ASSERT_EQ(ExportAll(dir.Path(), format).Status, 0);
    for (unsigned k = 0; k < 12; k += 2) {
      Edit(dir / ("work/t" + std::to_string(k) + ExtensionOf(format)), format, [](TRaster& r) {
        for (std::size_t y = 0; y < r.Height(); ++y) {
          for (std::size_t x = 0; x < r.Width(); ++x) r.Row(y)[x].R ^= 0x55;
        }
      });
    }
    RunOptions options;
    options.Env = {{"MORVEXTEXTURE_THREADS", threads}};
    const ToolResult r = Tool({"--import=work", "--verbose"}, dir.Path(), options);
    EXPECT_EQ(r.Status, 0);
    outs.push_back(r.Out);
    catalogues.push_back(ReadFileBytes(dir / Catalogue));
    datas.push_back(ReadFileBytes(dir / Data));
  }
  for (std::size_t k = 1; k < outs.size(); ++k) {
    EXPECT_EQ(outs[k], outs[0]);
    EXPECT_TRUE(catalogues[k] == catalogues[0]);
    EXPECT_TRUE(datas[k] == datas[0]);
  }
}

// DDS belongs here too: an untouched DDS export has to come back as "Unchanged" like the others.
INSTANTIATE_TEST_SUITE_P(Formats, ImportRoundTripTest,
                         ::testing::Values(TImageFormat::Png, TImageFormat::Tga, TImageFormat::Dds),
                         [](const auto& info) { return NameOf(info.param); });
// DDS has its own test below: its blocks are taken as they are.
INSTANTIATE_TEST_SUITE_P(Formats, ImportEditTest,
                         ::testing::Values(TImageFormat::Png, TImageFormat::Tga),
                         [](const auto& info) { return NameOf(info.param); });

// A DDS's blocks are taken as they are, for sides that are no multiple of 4 too: the payload is
// the whole-block grid of the file, and the line says "lossless".
TEST(ImportDdsTest, BlocksComeBackAsTheyAre) {
  // The sides are chosen so that the edge blocks are partly filled: 10x7 takes 3x2 blocks of 8
  // bytes, 48 in all, and 13x9 takes 4x3 blocks of 16 bytes, 192 in all.
  TempDir dir;
  const std::vector<TFixtureTexture> textures = {Painted("a", FormatDXT1, 10, 7, 1),
                                                 Painted("b", FormatDXT5, 13, 9, 2)};
  testing_support::WriteCache(dir.Path(), textures);
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Dds).Status, 0);
  const std::vector<std::string> before = testing_support::PayloadsOf(dir / Catalogue, dir / Data);
  // The files' top-level blocks swapped round, each for another in the file.
  for (const char* name : {"work/a.dds", "work/b.dds"}) {
    std::string dds = ReadFileBytes(dir / name);
    // DXT1 stores a 4x4 block in 8 bytes, DXT5 in 16. Texture "a" is the DXT1 one.
    const std::size_t blockBytes = std::string(name) == "work/a.dds" ? 8 : 16;
    // The first 128 bytes of a DDS are the 4-byte magic and the 124-byte header, so the blocks
    // start at 128. The first block is saved here because the next line overwrites it.
    const std::string first = dds.substr(128, blockBytes);
    dds.replace(128, blockBytes, dds.substr(128 + blockBytes, blockBytes));
    dds.replace(128 + blockBytes, blockBytes, first);
    dir.Write(name, dds);
  }
  const ToolResult r = Tool({"--import=work"}, dir.Path());
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, Lines({"Replaced(a): lossless", "Replaced(b): lossless",
                          "Imported: 2 replaced, 0 unchanged, 0 refused"}));
  const std::vector<std::string> after = testing_support::PayloadsOf(dir / Catalogue, dir / Data);
  for (std::size_t k = 0; k < 2; ++k) {
    const std::string dds = ReadFileBytes(dir / (k == 0 ? "work/a.dds" : "work/b.dds"));
    // The expected payload comes from the edited file itself, read with the same reader, and not
    // from the cache.
    const image::TImage read = image::ReadImage(
        TImageFormat::Dds, reinterpret_cast<const std::uint8_t*>(dds.data()), dds.size());
    const std::vector<std::uint8_t> whole = image::WholeBlocksOf(*read.Dds);
    EXPECT_TRUE(after[k] == std::string(whole.begin(), whole.end()));
    // Guards the test itself: had the two swapped blocks been equal, the files would not have
    // changed and the comparison above would show little.
    EXPECT_FALSE(after[k] == before[k]);
  }
  // Exported again, the files are the ones imported.
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Dds, "again").Status, 0);
  // The second export goes into its own folder, so the imported file is still there to compare
  // with.
  EXPECT_EQ(ReadFileBytes(dir / "again/b.dds"), ReadFileBytes(dir / "work/b.dds"));
}

// Five rounds of export, one pixel edited, import: every other pixel's mean stays within half a
// level of where it started, in every channel.
TEST(ImportDriftTest, FiveRoundsLeaveTheOtherPixelsWhereTheyWere) {
  for (const std::uint16_t format : {FormatDXT1, FormatDXT5}) {
    SCOPED_TRACE(format);
    TempDir dir;
    testing_support::WriteCache(dir.Path(), {Painted("p", format, 32, 32, 7)});
    ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Png).Status, 0);
    // The reference is the first export and not the painting, so the loss of the fixture's own
    // encoding does not count as drift.
    const TRaster start = ReadPicture(dir / "work/p.png", TImageFormat::Png);
    std::vector<std::pair<std::size_t, std::size_t>> edited;
    for (int round = 0; round < 5; ++round) {
      // Each round starts from a new export, which overwrites work/p.png with what the last import
      // left in the cache. That way an error made in one round can add to the next.
      ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Png).Status, 0);
      // The edits move along a diagonal: (3, 27), (9, 22), (15, 17), (21, 12) and (27, 7). The
      // five pixels lie in five different blocks.
      const std::size_t x = 3 + 6 * static_cast<std::size_t>(round);
      const std::size_t y = 27 - 5 * static_cast<std::size_t>(round);
      edited.emplace_back(x, y);
      // A retouch: one pixel made a little redder and darker.
      Edit(dir / "work/p.png", TImageFormat::Png, [&](TRaster& r) {
        TColor& c = r.Row(y)[x];
        // Clamped at both ends: a red of 230 goes to 255 and not to 270, a green of 30 goes to 0.
        c.R = static_cast<std::uint8_t>(std::min(255, c.R + 40));
        c.G = static_cast<std::uint8_t>(std::max(0, c.G - 40));
      });
      const ToolResult r = Tool({"--import=work"}, dir.Path());
      ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
    }
    ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Png).Status, 0);
    const TRaster end = ReadPicture(dir / "work/p.png", TImageFormat::Png);
    // First index: 0 for the start, 1 for the end. Second index: blue, green, red, alpha, as
    // filled in below.
    double sums[2][4] = {};
    std::size_t count = 0;
    for (std::size_t y = 0; y < 32; ++y) {
      for (std::size_t x = 0; x < 32; ++x) {
        // Edited pixels are meant to differ, so they are left out of both pictures. Of the 1024
        // pixels, 1019 remain.
        if (std::find(edited.begin(), edited.end(), std::make_pair(x, y)) != edited.end()) continue;
        const TRaster* pictures[2] = {&start, &end};
        for (int p = 0; p < 2; ++p) {
          // The cast lets Row be called through a pointer to const; the pixel is copied and the
          // raster is not changed.
          const TColor c = const_cast<TRaster*>(pictures[p])->Row(y)[x];
          sums[p][0] += c.B;
          sums[p][1] += c.G;
          sums[p][2] += c.R;
          sums[p][3] += c.A;
        }
        ++count;
      }
    }
    for (int channel = 0; channel < 4; ++channel) {
      // Compares means, so errors in opposite directions cancel out and a steady shift in one
      // direction shows. With 1019 pixels, the sums of a channel may differ by at most 509.
      EXPECT_LE(std::fabs(sums[1][channel] - sums[0][channel]) / static_cast<double>(count), 0.5)
          << "channel " << channel;
    }
  }
}

// ---- --quality ---------------------------------------------------------------------------------

// Opaque pixels of random colours, whose blocks each fit encodes its own way.
TRaster Noise(std::uint16_t width, std::uint16_t height, unsigned seed) {
  TRaster raster(width, height, width, height);
  std::mt19937 random(seed);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const auto v = static_cast<std::uint32_t>(random());
      raster.Row(y)[x] = TColor{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                static_cast<std::uint8_t>(v >> 16), 255};
    }
  }
  return raster;
}

// Each level reaches the encoder: a picture whose blocks the three fits encode apart imports to
// the payload that EncodeBlocks gives with that level for the same picture and old blocks, and
// without --quality to the one of normal.
TEST(ImportQualityTest, EachLevelImportsWhatTheEncoderGivesWithIt) {
  TempDir dir;
  const std::vector<TFixtureTexture> textures = {Painted("c", FormatDXT1, 32, 32, 1),
                                                 Painted("d", FormatDXT5, 32, 32, 2)};
  testing_support::WriteCache(dir.Path(), textures);
  ASSERT_EQ(::mkdir((dir / "work").c_str(), 0755), 0);
  std::vector<std::string> expected[std::size(image::Qualities)];
  for (std::size_t k = 0; k < textures.size(); ++k) {
    const TFixtureTexture& texture = textures[k];
    const TRaster picture = Noise(texture.Width, texture.Height, 7 + static_cast<unsigned>(k));
    WritePicture(dir / ("work/" + texture.Name + ".png"), TImageFormat::Png, picture);
    for (std::size_t q = 0; q < std::size(image::Qualities); ++q) {
      image::TEncodeOptions options;
      options.Quality = image::Qualities[q].Quality;
      const image::TEncodedBlocks blocks = image::EncodeBlocks(
          picture, texture.Format, options,
          reinterpret_cast<const std::uint8_t*>(texture.Blocks.data()), texture.Blocks.size());
      expected[q].emplace_back(blocks.Bytes.begin(), blocks.Bytes.end());
    }
    for (std::size_t q = 0; q < std::size(image::Qualities); ++q) {
      for (std::size_t p = 0; p < q; ++p) {
        ASSERT_TRUE(expected[p][k] != expected[q][k])
            << texture.Name << ": " << image::Qualities[p].Name << " and "
            << image::Qualities[q].Name << " encode alike";
      }
    }
  }
  const TCacheState before = StateOf(dir.Path());
  // The level given, or none; the payloads it must give.
  std::vector<std::pair<std::string, const std::vector<std::string>*>> runs;
  for (std::size_t q = 0; q < std::size(image::Qualities); ++q) {
    runs.emplace_back(image::Qualities[q].Name, &expected[q]);
    if (image::Qualities[q].Quality == image::TQuality::Normal) runs.emplace_back("", &expected[q]);
  }
  for (const auto& [quality, payloads] : runs) {
    SCOPED_TRACE(quality.empty() ? "no --quality" : "--quality=" + quality);
    const std::string out = "out-" + (quality.empty() ? "default" : quality);
    std::vector<std::string> arguments = {"--import=work", "--cache-out=" + out};
    if (!quality.empty()) arguments.push_back("--quality=" + quality);
    const ToolResult r = Tool(arguments, dir.Path());
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(WithoutPsnr(r.Out), Lines({"Replaced(c): PSNR X dB", "Replaced(d): PSNR X dB",
                                         "Imported: 2 replaced, 0 unchanged, 0 refused"}));
    const std::vector<std::string> imported =
        testing_support::PayloadsOf(dir / (out + "/" + Catalogue), dir / (out + "/" + Data));
    ASSERT_EQ(imported.size(), textures.size());
    for (std::size_t k = 0; k < textures.size(); ++k) {
      EXPECT_TRUE(imported[k] == (*payloads)[k]) << textures[k].Name;
    }
  }
  ExpectUntouched(before, dir.Path());
}

// ---- refusals ----------------------------------------------------------------------------------

// Each refusal is one line on standard error, the import goes on with the next texture, and a
// run that only refuses leaves the cache as it was, with status 1.
TEST(ImportRefusalTest, EachRefusalIsOneLineAndLeavesTheCache) {
  TempDir probe;  // the message -e gives for a texture of another format
  testing_support::WriteCache(probe.Path(), {[] {
                                TFixtureTexture t = Painted("f", FormatDXT1, 4, 4, 1);
                                t.Format = 0x206;
                                return t;
                              }()});
  const std::string formatMessage =
      Tool({"-e", "f"}, probe.Path()).Out.substr(std::string("Error while exporting: ").size());
  ASSERT_EQ(formatMessage, "Unsupported format(206)\r\n");

  struct TCase {
    const char* Label;
    TFixtureTexture Texture;
    std::function<void(const TempDir&)> Plant;  // the image(s) beneath work/
    std::string Message;
    std::vector<std::string> Arguments;
  };
  const auto png = [](std::uint16_t w, std::uint16_t h) {
    return [w, h](const TempDir& dir) {
      WritePicture(dir / "work/t.png", TImageFormat::Png, Painting(w, h, 9));
    };
  };
  TFixtureTexture unsupported = Painted("t", FormatDXT1, 8, 8, 1);
  unsupported.Format = 0x206;
  TFixtureTexture bare = testing_support::Bare("t");
  bare.Width = bare.Height = 8;
  TFixtureTexture shortPayload = Painted("t", FormatDXT1, 8, 8, 1);
  shortPayload.Blocks.resize(8);
  const std::string fifoPath = "work/t.png";
  const TCase cases[] = {
      {"the wrong size",
       Painted("t", FormatDXT1, 8, 8, 1),
       png(8, 4),
       "Image is 8x4, texture is 8x8",
       {}},
      {"another format",
       unsupported,
       png(8, 8),
       formatMessage.substr(0, formatMessage.size() - 2),
       {}},
      {"no payload", bare, png(8, 8), "Texture has no fragments", {}},
      {"a payload short of its blocks", shortPayload, png(8, 8), "Stream read error", {}},
      {"a corrupt PNG",
       Painted("t", FormatDXT1, 8, 8, 1),
       [](const TempDir& dir) { dir.Write("work/t.png", "\x89PNG\r\n\x1a\nnot a png at all"); },
       "PNG is corrupt",
       {}},
      {"a truncated TGA",
       Painted("t", FormatDXT1, 8, 8, 1),
       [](const TempDir& dir) {
         WritePicture(dir / "work/t.tga", TImageFormat::Tga, Painting(8, 8, 9));
         dir.Write("work/t.tga", dir.Read("work/t.tga").substr(0, 100));
       },
       "TGA is truncated",
       {}},
      {"a DDS of the other format",
       Painted("t", FormatDXT1, 8, 8, 1),
       [](const TempDir& dir) {
         TempDir other;
         testing_support::WriteCache(other.Path(), {Painted("t", FormatDXT5, 8, 8, 2)});
         ASSERT_EQ(ExportAll(other.Path(), TImageFormat::Dds).Status, 0);
         dir.Write("work/t.dds", other.Read("work/t.dds"));
       },
       "DDS is DXT5, texture is DXT1",
       {}},
      {"two images",
       Painted("t", FormatDXT1, 8, 8, 1),
       [](const TempDir& dir) {
         WritePicture(dir / "work/t.png", TImageFormat::Png, Painting(8, 8, 9));
         WritePicture(dir / "work/t.tga", TImageFormat::Tga, Painting(8, 8, 9));
       },
       "Two images for this texture: t.tga and t.png; remove all but one, or import it alone: "
       "--match='t' --format=tga (t.tga was written last)",
       {}},
      {"a FIFO",
       Painted("t", FormatDXT1, 8, 8, 1),
       [](const TempDir& dir) { ASSERT_EQ(::mkfifo((dir / "work/t.png").c_str(), 0644), 0); },
       "Image \"t.png\" is not a regular file",
       {}},
      {"a folder",
       Painted("t", FormatDXT1, 8, 8, 1),
       [](const TempDir& dir) { ASSERT_EQ(::mkdir((dir / "work/t.dds").c_str(), 0755), 0); },
       "Image \"t.dds\" is not a regular file",
       {"--format=dds"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TempDir dir;
    // A texture after the refused one is still imported: its own export, in the format the
    // case's --format chooses (png without one), comes back unchanged.
    testing_support::WriteCache(dir.Path(), {c.Texture, Painted("next", FormatDXT1, 4, 4, 3)});
    ASSERT_EQ(::mkdir((dir / "work").c_str(), 0755), 0);
    c.Plant(dir);
    std::string nextFormat = "--format=png";
    for (const std::string& argument : c.Arguments) {
      if (argument.rfind("--format=", 0) == 0) nextFormat = argument;
    }
    ASSERT_EQ(Tool({"-a", "--match=next", nextFormat, "--dir=work"}, dir.Path()).Status, 0);
    const TCacheState before = StateOf(dir.Path());
    std::vector<std::string> arguments = {"--import=work"};
    arguments.insert(arguments.end(), c.Arguments.begin(), c.Arguments.end());
    const ToolResult r = Tool(arguments, dir.Path());
    EXPECT_EQ(r.Status, 1);
    // The reason on standard error, and in the report's line too, so that a log of standard
    // output alone says why.
    const std::string error = "Error while importing(t): ";
    ASSERT_EQ(r.Err.substr(0, error.size() + c.Message.size()), error + c.Message) << r.Err;
    EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
    EXPECT_EQ(r.Out, "Refused(t): " + r.Err.substr(error.size()) +
                         Lines({"Imported: 0 replaced, 1 unchanged, 1 refused"}));
    ExpectUntouched(before, dir.Path());
  }

  // --format= chooses between two images; the refused texture does not stop the one after it.
  TempDir dir;
  testing_support::WriteCache(
      dir.Path(), {Painted("t", FormatDXT1, 8, 8, 1), Painted("u", FormatDXT1, 8, 8, 2)});
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Png).Status, 0);
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Tga).Status, 0);
  const ToolResult both = Tool({"--import=work"}, dir.Path());
  EXPECT_EQ(both.Status, 1);
  EXPECT_EQ(std::regex_replace(both.Out, std::regex(": Two images for [^\r]*"), ""),
            Lines({"Refused(t)", "Refused(u)", "Imported: 0 replaced, 0 unchanged, 2 refused"}));
  const ToolResult chosen = Tool({"--import=work", "--format=tga", "--verbose"}, dir.Path());
  EXPECT_EQ(chosen.Status, 0);
  EXPECT_EQ(chosen.Out,
            Lines({"Unchanged(t)", "Unchanged(u)",
                   "Imported: 0 replaced, 2 unchanged, 0 refused, 2 set aside by --format"}));
  // The way the refusal names: this texture's image alone, the other texture's images as they are.
  const ToolResult alone = Tool({"--import=work", "--match=t", "--format=tga"}, dir.Path());
  EXPECT_EQ(alone.Status, 0);
  EXPECT_EQ(alone.Out,
            Lines({"Imported: 0 replaced, 1 unchanged, 0 refused, 1 set aside by --format, 2 "
                   "outside --match"}));
}

// A mistake of the command line or of the files is one plain line on standard error, with the
// path, the system's reason, a hint where one helps, and what became of the cache; status 217,
// the cache untouched. The read-only cases run as an unprivileged user, whom the modes bind.
TEST(ImportErrorTest, EachErrorIsOnePlainLine) {
  TempDir dir;
  testing_support::WriteCache(dir.Path(), {Painted("t", FormatDXT1, 8, 8, 1)});
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Png).Status, 0);
  Edit(dir / "work/t.png", TImageFormat::Png, [](TRaster& r) { SetPixel(r, 1, 1, {1, 2, 3, 4}); });
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
  dir.Write("file", "x");
  dir.Write("broken.rtc", Catalogue.substr(0, 3));
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string missing = std::strerror(ENOENT);
  const std::string unchanged = "; nothing was imported, the cache is unchanged";
  const std::string gameFolder = "; run it in the game's folder, or give -h and -d";
  // The data file the unprivileged user may write, in a folder where it may make no file.
  const auto writableData = [&] {
    ASSERT_EQ(::chown((dir / Data).c_str(), testing_support::UnprivilegedId, 0), 0);
  };
  // An import made, then a restore by the unprivileged user, who cannot write the folder.
  const auto imported = [&] {
    ASSERT_EQ(::chown((dir / Data).c_str(), 0, 0), 0);
    ASSERT_EQ(Tool({"--import=work"}, dir.Path()).Status, 0);
  };
  const struct {
    const char* Label;
    std::vector<std::string> Arguments;
    const char* Cwd;
    bool Unprivileged;
    std::string Line;
    std::function<void()> Before = [] {};
  } cases[] = {
      {"a missing folder",
       {"--import=missing"},
       "",
       false,
       "cannot open the folder \"missing\" to import from: " + missing +
           "; -a --format=png --dir=missing exports the textures there" + unchanged},
      {"a file for the folder",
       {"--import=file"},
       "",
       false,
       "cannot open the folder \"file\" to import from: " + std::string(std::strerror(ENOTDIR)) +
           unchanged},
      {"no cache in the folder",
       {"--import=../work"},
       "empty",
       false,
       "cannot read the data file \"" + Data + "\": " + missing + gameFolder + unchanged},
      {"no catalogue",
       {"--import=work", "-h", "none.rtc"},
       "",
       false,
       "cannot read the catalogue \"none.rtc\": " + missing + gameFolder + unchanged},
      {"a broken catalogue",
       {"--import=work", "-h", "broken.rtc"},
       "",
       false,
       "cannot read the catalogue \"broken.rtc\": Stream read error; it is no texture catalogue, "
       "or a damaged one" +
           unchanged},
      {"a data file that cannot be written",
       {"--import=work"},
       "",
       true,
       "cannot write the data file \"" + Data + "\": " + std::strerror(EACCES) +
           "; --cache-out=DIR writes the new cache elsewhere" + unchanged},
      {"a folder that takes no new file",
       {"--import=work"},
       "",
       true,
       "cannot update the cache \"" + Catalogue + "\" and \"" + Data + "\": " +
           std::strerror(EACCES) + "; --cache-out=DIR writes the new cache elsewhere" + unchanged,
       writableData},
      {"a restore without a cache",
       {"--restore"},
       "empty",
       false,
       "cannot read the data file \"" + Data + "\": " + missing + gameFolder +
           "; nothing was restored, the cache is unchanged"},
      {"a restore in a folder that takes no new file",
       {"--restore"},
       "",
       true,
       "cannot restore \"" + Catalogue + "\" and \"" + Data + "\": cannot open \"" +
           dir / Catalogue +
           "\": it cannot be replaced (a folder or a device stands there, or its folder takes no "
           "new file)"
           "; each texture still exports its modded or its original image, and --restore again "
           "finishes the job",
       imported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    c.Before();
    const TCacheState before = StateOf(dir.Path());
    RunOptions options;
    options.Unprivileged = c.Unprivileged;
    for (const bool dry : {false, true}) {
      std::vector<std::string> arguments = c.Arguments;
      if (dry && arguments[0] == "--restore") continue;
      if (dry) arguments.push_back("--dry-run");
      const ToolResult r = Tool(arguments, dir / c.Cwd, options);
      EXPECT_EQ(r.Status, 217);
      EXPECT_EQ(r.Out, "");
      EXPECT_EQ(r.Err, Lines({"Error: " + c.Line}));
    }
    ExpectUntouched(before, dir.Path());
  }
}

// A folder beneath DIR that cannot be searched is no folder without images: each texture beneath
// it is refused with the path and the system's reason, and the run ends with status 1. DIR itself
// that cannot be searched is the error of a missing DIR. The tool runs as an unprivileged user,
// whom the modes bind.
TEST(ImportRefusalTest, AFolderThatCannotBeSearchedRefusesTheTexturesBeneathIt) {
  TempDir dir;
  testing_support::WriteCache(
      dir.Path(), {Painted("ui/a", FormatDXT1, 8, 8, 1), Painted("top", FormatDXT1, 4, 4, 2),
                   Painted("ui/b", FormatDXT5, 8, 8, 3)});
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Png).Status, 0);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const TCacheState before = StateOf(dir.Path());
  RunOptions options;
  options.Unprivileged = true;

  ASSERT_EQ(::chmod((dir / "work/ui").c_str(), 0), 0);
  const ToolResult beneath =
      Tool({"--import=work", "--format=png", "--verbose"}, dir.Path(), options);
  EXPECT_EQ(beneath.Status, 1);
  const std::string denied = std::strerror(EACCES);
  EXPECT_EQ(beneath.Out,
            Lines({"Refused(ui/a): Unable to open file \"ui/a.png\": " + denied, "Unchanged(top)",
                   "Refused(ui/b): Unable to open file \"ui/b.png\": " + denied,
                   "Imported: 0 replaced, 1 unchanged, 2 refused"}));
  EXPECT_EQ(beneath.Err,
            Lines({"Error while importing(ui/a): Unable to open file \"ui/a.png\": " + denied,
                   "Error while importing(ui/b): Unable to open file \"ui/b.png\": " + denied,
                   "Not looked into(ui): " + denied}));
  ASSERT_EQ(::chmod((dir / "work/ui").c_str(), 0755), 0);

  ASSERT_EQ(::chmod((dir / "work").c_str(), 0), 0);
  const ToolResult folder = Tool({"--import=work"}, dir.Path(), options);
  EXPECT_EQ(folder.Status, 217);
  EXPECT_EQ(folder.Out, "");
  EXPECT_EQ(folder.Err, Lines({"Error: cannot open the folder \"work\" to import from: " + denied +
                               "; nothing was imported, the cache is unchanged"}));
  ASSERT_EQ(::chmod((dir / "work").c_str(), 0755), 0);
  ExpectUntouched(before, dir.Path());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool UnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool UnderSanitizer = true;
#else
constexpr bool UnderSanitizer = false;
#endif
#else
constexpr bool UnderSanitizer = false;
#endif

// Whether a run of a sanitizer build failed in the sanitizer's own runtime, which needs
// descriptors of its own (UBSan reads memory through a pipe to check a vptr) and reports an error
// of its own when they run out: such a run tells nothing about the tool.
bool RuntimeOfASanitizerFailed(const ToolResult& r) {
  return UnderSanitizer && (r.Err.find("runtime error:") != std::string::npos ||
                            r.Err.find("Sanitizer") != std::string::npos);
}

// However few descriptors the tool may hold, a texture with an image is never taken for one
// without: each gets its line, imported or refused, or the run ends with its error line before
// the first (the catalogue, the data file or DIR that cannot be opened).
TEST(ImportRefusalTest, ADescriptorShortageIsNoMissingImage) {
  TempDir dir;
  std::vector<TFixtureTexture> textures;
  for (unsigned k = 0; k < 6; ++k) {
    textures.push_back(
        Painted("f" + std::to_string(k % 3) + "/t" + std::to_string(k), FormatDXT1, 8, 8, k));
  }
  textures.push_back(Painted("top", FormatDXT1, 8, 8, 9));
  testing_support::WriteCache(dir.Path(), textures);
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Png).Status, 0);
  const TCacheState before = StateOf(dir.Path());
  bool refusedSome = false;
  for (const char* threads : {"0", "4"}) {
    for (rlim_t limit = 4; limit <= 16; ++limit) {
      SCOPED_TRACE(std::string(threads) + " workers, " + std::to_string(limit) + " descriptors");
      RunOptions options;
      options.Env = {{"MORVEXTEXTURE_THREADS", threads}};
      options.LimitResource = RLIMIT_NOFILE;
      options.Limit = limit;
      const ToolResult r = Tool({"--import=work", "--verbose"}, dir.Path(), options);
      if (RuntimeOfASanitizerFailed(r)) continue;
      if (r.Status == 217) {
        EXPECT_EQ(r.Err.rfind("Error: ", 0), 0u) << r.Err;
        EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
        EXPECT_EQ(r.Out, "");
        continue;
      }
      std::size_t refused = 0;
      std::size_t unchanged = 0;
      std::istringstream lines(r.Out);
      for (std::string line; std::getline(lines, line);) {
        refused += line.rfind("Refused(", 0) == 0;
        unchanged += line.rfind("Unchanged(", 0) == 0;
      }
      EXPECT_EQ(refused + unchanged, textures.size()) << r.Out << r.Err;
      EXPECT_EQ(r.Status, refused > 0 ? 1 : 0) << r.Out;
      std::size_t errors = 0;  // and the folders the walk could not look into, as many as they are
      std::istringstream errorLines(r.Err);
      for (std::string line; std::getline(errorLines, line);) {
        errors += line.rfind("Error while importing(", 0) == 0;
      }
      EXPECT_EQ(errors, refused) << r.Err;
      refusedSome = refusedSome || refused > 0;
    }
  }
  EXPECT_TRUE(refusedSome || UnderSanitizer) << "no limit was low enough to refuse an image";
  ExpectUntouched(before, dir.Path());
}

// ---- names confined to DIR ---------------------------------------------------------------------

// Names that would leave the folder, and symlinks that lead out of it, read nothing, whichever
// way names are resolved: planted images outside are never imported. A symlink that stays
// inside is followed.
TEST(ImportConfinementTest, NamesThatLeaveTheFolderReadNothing) {
  for (const char* resolver : {"openat2", "walk"}) {
    SCOPED_TRACE(resolver);
    TempDir dir;
    const std::vector<TFixtureTexture> textures = {
        Painted("../planted", FormatDXT1, 8, 8, 1),
        Painted(dir / "abs/planted", FormatDXT1, 8, 8, 1),
        Painted("sub/../../planted", FormatDXT1, 8, 8, 1),
        Painted("out/planted", FormatDXT1, 8, 8, 1),
        Painted("leaf", FormatDXT1, 8, 8, 1),
        Painted(std::string("zero\0byte", 9), FormatDXT1, 8, 8, 1),
        Painted("inside", FormatDXT1, 8, 8, 1),
    };
    ASSERT_EQ(::mkdir((dir / "cache").c_str(), 0755), 0);
    testing_support::WriteCache(dir / "cache", textures);
    const TRaster planted = Painting(8, 8, 99);  // differs from every texture
    ASSERT_EQ(::mkdir((dir / "work").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "work/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "abs").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "outside").c_str(), 0755), 0);
    WritePicture(dir / "planted.png", TImageFormat::Png, planted);
    WritePicture(dir / "abs/planted.png", TImageFormat::Png, planted);
    WritePicture(dir / "outside/planted.png", TImageFormat::Png, planted);
    WritePicture(dir / "work/real.png", TImageFormat::Png, planted);
    ASSERT_EQ(::symlink("../outside", (dir / "work/out").c_str()), 0);
    ASSERT_EQ(::symlink("../planted.png", (dir / "work/leaf.png").c_str()), 0);
    ASSERT_EQ(::symlink("real.png", (dir / "work/inside.png").c_str()), 0);
    const TCacheState before = StateOf(dir / "cache");
    RunOptions options;
    if (std::string(resolver) == "walk")
      options.Launcher = testing_support::NoOpenat2Launcher("ENOSYS");
    const ToolResult r = Tool({"--import=../work"}, dir / "cache", options);
    EXPECT_EQ(r.Status, 0) << r.Err;
    // The planted picture's soft alpha is what DXT1 cannot hold.
    EXPECT_EQ(WithoutPsnr(r.Out),
              Lines({"Replaced(inside): PSNR X dB, 63 half-transparent pixels made transparent or "
                     "opaque: DXT1 holds one bit of alpha",
                     "Imported: 1 replaced, 0 unchanged, 0 refused, 2 not imported"}));
    // The symlinks that lead out are no secret: each is named, and real.png is read through
    // inside.png.
    const std::string out =
        "a symlink that leads out of the folder (the import follows only relative links that stay "
        "beneath it)";
    EXPECT_EQ(r.Err, Lines({"Not imported(leaf.png): " + out, "Not imported(out): " + out}));
    cache::TNameStore oldNames, newNames;
    const std::vector<cache::TTexture> oldEntries =
        EntriesOf(dir / ("cache/" + Catalogue + ".orig"), oldNames);
    const std::vector<cache::TTexture> newEntries =
        EntriesOf(dir / ("cache/" + Catalogue), newNames);
    for (std::size_t k = 0; k + 1 < newEntries.size(); ++k) {
      EXPECT_EQ(newEntries[k].Fragments[0].Offset, oldEntries[k].Fragments[0].Offset)
          << newEntries[k].Name;
    }
    EXPECT_TRUE(before.CatalogueBytes == ReadFileBytes(dir / ("cache/" + Catalogue + ".orig")));
  }
}

// ---- textures that share a name ----------------------------------------------------------------

// The export of all textures writes one file for the textures of one name, in catalogue order, so
// the file holds the last one's pixels: the import takes it for that one and skips each of the
// others with a line. An untouched folder changes nothing, for textures of one size or of two,
// and for names that differ but lead to one file, on tmpfs and on ext4.
class ImportSharedNameTest : public ::testing::TestWithParam<const char*> {};

const std::string LaterOfTheName =
    "another texture of this name comes later in the catalogue; its export wrote ";

TEST_P(ImportSharedNameTest, AnUntouchedFolderChangesNothing) {
  const std::string kind = GetParam();
  const std::string missing = testing_support::TPrivateFileSystem::Missing(kind);
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir mountPoint;
  const std::string mount = mountPoint / "fs";
  const testing_support::TPrivateFileSystem fileSystem(kind, mount, 8192);
  const std::string& later = LaterOfTheName;
  const std::string same = ", later in the catalogue, reads the same file; its export wrote ";
  const auto nothing = [](const std::string&) {};
  const struct {
    const char* Label;
    std::vector<TFixtureTexture> Textures;
    std::function<void(const std::string&)> Before;  // what the folder holds before the export
    std::vector<std::string> Lines;                  // EXT stands for the extension
    bool LinkedElsewhere = false;  // the images get a second link outside, as cp -al makes them
  } cases[] = {
      {"one size",
       {Painted("rock", FormatDXT1, 8, 8, 1), Painted("grass", FormatDXT1, 8, 8, 2),
        Painted("rock", FormatDXT1, 8, 8, 3)},
       nothing,
       {"Skipped(rock): " + later + "rockEXT", "Unchanged(grass)", "Unchanged(rock)",
        "Imported: 0 replaced, 2 unchanged, 0 refused"}},
      {"two sizes and formats",
       {Painted("rock", FormatDXT5, 16, 8, 1), Painted("rock", FormatDXT1, 8, 12, 3),
        Painted("grass", FormatDXT1, 8, 8, 2)},
       nothing,
       {"Skipped(rock): " + later + "rockEXT", "Unchanged(rock)", "Unchanged(grass)",
        "Imported: 0 replaced, 2 unchanged, 0 refused"}},
      {"names spelt apart",
       {Painted("ui/rock", FormatDXT1, 8, 8, 1), Painted("ui//rock", FormatDXT5, 12, 8, 2),
        Painted("./ui/rock", FormatDXT1, 8, 4, 3)},
       nothing,
       {"Skipped(ui/rock): the texture ./ui/rock" + same + "./ui/rockEXT",
        "Skipped(ui//rock): the texture ./ui/rock" + same + "./ui/rockEXT", "Unchanged(./ui/rock)",
        "Imported: 0 replaced, 1 unchanged, 0 refused"}},
      {"a folder symlink",
       {Painted("alias/rock", FormatDXT1, 8, 8, 1), Painted("ui/rock", FormatDXT1, 4, 8, 2)},
       [](const std::string& folder) {
         const std::string work = folder + "/work";
         ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
         ASSERT_EQ(::mkdir((work + "/ui").c_str(), 0755), 0);
         ASSERT_EQ(::symlink("ui", (work + "/alias").c_str()), 0);
       },
       {"Skipped(alias/rock): the texture ui/rock" + same + "ui/rockEXT", "Unchanged(ui/rock)",
        "Imported: 0 replaced, 1 unchanged, 0 refused"}},
      {"one name twice, linked elsewhere too",
       {Painted("rock", FormatDXT1, 8, 8, 1), Painted("rock", FormatDXT5, 8, 8, 3)},
       nothing,
       {"Skipped(rock): " + later + "rockEXT", "Unchanged(rock)",
        "Imported: 0 replaced, 1 unchanged, 0 refused"},
       true},
  };
  int runs = 0;
  for (const auto& c : cases) {
    for (const TImageFormat format : {TImageFormat::Png, TImageFormat::Tga, TImageFormat::Dds}) {
      SCOPED_TRACE(std::string(c.Label) + ", " + NameOf(format));
      const std::string folder = mount + "/" + std::to_string(runs++);
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      testing_support::WriteCache(folder, c.Textures);
      c.Before(folder);
      ASSERT_EQ(ExportAll(folder, format).Status, 0);
      if (c.LinkedElsewhere) {
        ASSERT_EQ(::link((folder + "/work" + "/rock" + ExtensionOf(format)).c_str(),
                         (folder + "/copy" + ExtensionOf(format)).c_str()),
                  0);
      }
      const TCacheState before = StateOf(folder);
      std::vector<std::string> lines;
      for (const std::string& line : c.Lines) {
        lines.push_back(std::regex_replace(line, std::regex("EXT"), ExtensionOf(format)));
      }
      const ToolResult r = Tool({"--import=work", "--verbose"}, folder);
      EXPECT_EQ(r.Status, 0);
      EXPECT_EQ(r.Out, Lines(lines));
      EXPECT_EQ(r.Err, "");
      ExpectUntouched(before, folder);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ImportSharedNameTest, ::testing::Values("tmpfs", "ext4"));

// Edited, the file replaces the pixels of the last texture of the name; the first keeps its own.
// A symlink or a hard link from one texture's image to another's, made after the export, shares
// the pixels, not the name the export wrote: both textures import.
TEST(ImportSharedNameEditTest, AnEditedFileReplacesTheLastTextureOfTheNameAlone) {
  const std::string& later = LaterOfTheName;
  TempDir dir;
  testing_support::WriteCache(
      dir.Path(), {Painted("rock", FormatDXT5, 16, 8, 1), Painted("rock", FormatDXT1, 8, 12, 3)});
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Png).Status, 0);
  const std::vector<std::string> old = testing_support::PayloadsOf(dir / Catalogue, dir / Data);
  Edit(dir / "work/rock.png", TImageFormat::Png, [](TRaster& r) {
    SetPixel(r, 1, 2, {0, 0, 255, 255});
  });
  const ToolResult edited = Tool({"--import=work"}, dir.Path());
  EXPECT_EQ(edited.Status, 0) << edited.Err;
  EXPECT_EQ(WithoutPsnr(edited.Out),
            Lines({"Skipped(rock): " + later + "rock.png", "Replaced(rock): PSNR X dB",
                   "Imported: 1 replaced, 0 unchanged, 0 refused"}));
  const std::vector<std::string> now = testing_support::PayloadsOf(dir / Catalogue, dir / Data);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_TRUE(now[0] == old[0]) << "the first texture of the name keeps its payload";
  EXPECT_FALSE(now[1] == old[1]);

  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "a hard link" : "a symlink");
    TempDir linked;
    testing_support::WriteCache(
        linked.Path(), {Painted("a", FormatDXT1, 8, 8, 1), Painted("b", FormatDXT1, 8, 8, 2)});
    ASSERT_EQ(ExportAll(linked.Path(), TImageFormat::Png).Status, 0);
    ASSERT_EQ(::unlink((linked / "work/b.png").c_str()), 0);
    ASSERT_EQ(hard ? ::link((linked / "work/a.png").c_str(), (linked / "work/b.png").c_str())
                   : ::symlink("a.png", (linked / "work/b.png").c_str()),
              0);
    const ToolResult shared = Tool({"--import=work", "--verbose"}, linked.Path());
    EXPECT_EQ(shared.Status, 0) << shared.Err;
    EXPECT_EQ(std::regex_replace(WithoutPsnr(shared.Out), std::regex("lossless"), "PSNR X dB"),
              Lines({"Unchanged(a)", "Replaced(b): PSNR X dB",
                     "Imported: 1 replaced, 1 unchanged, 0 refused"}));
  }
}

// ---- interrupts and a full disk ----------------------------------------------------------------

// A larger import, each image changed in every block.
std::vector<TFixtureTexture> LargerImport() {
  // 128x128 pixels are 1024 blocks, 8 KiB in DXT1 and 16 KiB in DXT5. The 16 textures come to 192
  // KiB, enough work for a signal to land at different stages.
  std::vector<TFixtureTexture> textures;
  for (unsigned k = 0; k < 16; ++k) {
    textures.push_back(
        Painted("t" + std::to_string(k), k % 2 ? FormatDXT5 : FormatDXT1, 128, 128, k));
  }
  return textures;
}

// Expects PNG files named t0 up to t(count - 1) in `folder`, as an export of LargerImport leaves
// them.
void ChangeEveryBlock(const std::string& folder, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    Edit(folder + "/t" + std::to_string(k) + ".png", TImageFormat::Png, [](TRaster& r) {
      for (std::size_t y = 0; y < r.Height(); ++y) {
        for (std::size_t x = 0; x < r.Width(); ++x) {
          TColor& c = r.Row(y)[x];
          // The right side is built completely from the old pixel before it is assigned, so the
          // exchange of channels needs no temporary. Alpha stays the same.
          c = {static_cast<std::uint8_t>(255 - c.G), c.R, c.B, c.A};
        }
      }
    });
  }
}

// Starts the tool in `cwd`; returns its process id.
pid_t Start(const std::vector<std::string>& arguments, const std::string& cwd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const rlimit noCore{0, 0};  // a crash signal's core dump is no part of the test
    ::setrlimit(RLIMIT_CORE, &noCore);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv = {const_cast<char*>(TOOL_PATH)};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TOOL_PATH, argv.data());
    ::_exit(127);
  }
  return pid;
}

// Every signal the tool cleans up for, and SIGKILL, at random moments: the catalogue always
// reads, each texture holds its old payload or its new one, and but after SIGKILL no temporary
// file is left and a catalogue that is still the old one has the data file at its old length.
TEST(ImportInterruptTest, AtAnyMomentTheCacheReadsAndEachTextureIsOldOrNew) {
  TempDir pristine;
  const std::vector<TFixtureTexture> textures = LargerImport();
  testing_support::WriteCache(pristine.Path(), textures);
  ASSERT_EQ(ExportAll(pristine.Path(), TImageFormat::Png).Status, 0);
  ChangeEveryBlock(pristine / "work", textures.size());
  const std::string oldCatalogue = pristine.Read(Catalogue);
  const std::string oldData = pristine.Read(Data);
  const std::vector<std::string> oldPayloads =
      testing_support::PayloadsOf(pristine / Catalogue, pristine / Data);

  // The whole import once, for the new payloads and how long it takes.
  TempDir whole;
  testing_support::WriteFile(whole / Catalogue, oldCatalogue);
  testing_support::WriteFile(whole / Data, oldData);
  const auto started = std::chrono::steady_clock::now();
  const ToolResult full = Tool({"--import=" + pristine / "work", "--quality=best"}, whole.Path());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(full.Status, 0) << full.Err;
  const std::vector<std::string> newPayloads =
      testing_support::PayloadsOf(whole / Catalogue, whole / Data);

  std::mt19937 random(20261221);
  // Two crash signals as another process sends them (a watchdog, timeout -s ABRT).
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGTRAP, SIGKILL};
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  for (int round = 0; round < 24; ++round) {
    const int signalNumber = signals[round % std::size(signals)];
    SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(signalNumber));
    TempDir dir;
    testing_support::WriteFile(dir / Catalogue, oldCatalogue);
    testing_support::WriteFile(dir / Data, oldData);
    const pid_t pid = Start({"--import=" + pristine / "work", "--quality=best"}, dir.Path());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (micros + 1)));
    ::kill(pid, signalNumber);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::vector<std::string> payloads =
        testing_support::PayloadsOf(dir / Catalogue, dir / Data);
    ASSERT_EQ(payloads.size(), textures.size()) << payloads[0];
    for (std::size_t k = 0; k < payloads.size(); ++k) {
      EXPECT_TRUE(payloads[k] == oldPayloads[k] || payloads[k] == newPayloads[k]) << "t" << k;
    }
    if (signalNumber == SIGKILL) continue;
    EXPECT_TRUE(testing_support::TemporariesIn(dir.Path()).empty());
    if (ReadFileBytes(dir / Catalogue) == oldCatalogue) {
      EXPECT_EQ(ReadFileBytes(dir / Data).size(), oldData.size()) << "cut back";
    }
  }
}

// The data file's disk fills up during the append: one line says so, the data file back at its
// length and the catalogue untouched, on tmpfs and on ext4.
class ImportFullDiskTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ImportFullDiskTest, LeavesTheCacheAsItWas) {
  const std::string kind = GetParam();
  const std::string missing = testing_support::TPrivateFileSystem::Missing(kind);
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  const std::string mount = dir / "fs";
  const testing_support::TPrivateFileSystem fileSystem(kind, mount, 8192);
  // 256 KiB of blocks whose new form hardly compresses.
  testing_support::WriteCache(mount, {Painted("big", FormatDXT5, 512, 512, 1)});
  ASSERT_EQ(Tool({"-a", "--format=png", "--dir=" + dir / "work"}, mount).Status, 0);
  Edit(dir / "work/big.png", TImageFormat::Png, [](TRaster& r) {
    std::mt19937 random(5);
    for (std::size_t y = 0; y < r.Height(); ++y) {
      for (std::size_t x = 0; x < r.Width(); ++x) {
        const auto v = static_cast<std::uint32_t>(random());
        std::memcpy(static_cast<void*>(&r.Row(y)[x]), &v, 4);
      }
    }
  });
  const std::string oldCatalogue = ReadFileBytes(mount + "/" + Catalogue);
  const std::string oldData = ReadFileBytes(mount + "/" + Data);
  dir.Write("fs/spare", std::string(64 << 10, 's'));
  testing_support::FillUp(mount, "filler");
  ASSERT_EQ(::unlink((mount + "/spare").c_str()),
            0);  // 64 KiB free: the copy fits, the payload not
  const ToolResult r = RunTool({"--import=" + dir / "work"}, mount);
  EXPECT_EQ(r.Status, 217);
  // A progress line, should the encoding take a second, is taken back by the last line.
  EXPECT_EQ(testing_support::WithoutProgress(r.Out),
            r.Out.empty() ? "" : Lines({"Nothing imported: the cache is unchanged"}));
  EXPECT_EQ(r.Err, Lines({"Error: cannot update the cache \"" + Catalogue + "\" and \"" + Data +
                          "\": " + std::strerror(ENOSPC) +
                          "; free some space on its disk, or --cache-out=DIR writes the new cache "
                          "elsewhere; nothing was imported, the cache is unchanged"}));
  EXPECT_TRUE(ReadFileBytes(mount + "/" + Data) == oldData);
  EXPECT_TRUE(ReadFileBytes(mount + "/" + Catalogue) == oldCatalogue);
  EXPECT_TRUE(testing_support::TemporariesIn(mount).empty());
}

// A kind that the machine cannot mount is skipped by the test itself.
INSTANTIATE_TEST_SUITE_P(FileSystems, ImportFullDiskTest, ::testing::Values("tmpfs", "ext4"));

// ---- --cache-out -------------------------------------------------------------------------------

// The new pair goes beneath the folder, under the same names, and exports the new images; the
// originals stay as they were, without CATALOGUE.orig.
TEST(ImportCacheOutTest, WritesTheNewCacheElsewhereAndLeavesTheOriginals) {
  TempDir dir;
  WriteMixedCache(dir.Path());
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Png).Status, 0);
  Edit(dir / "work/ui/b.png", TImageFormat::Png, [](TRaster& r) {
    SetPixel(r, 2, 3, {9, 9, 9, 9});
  });
  const TCacheState before = StateOf(dir.Path());
  const ToolResult r = Tool({"--import=work", "--cache-out=new/cache", "--verbose"}, dir.Path());
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(WithoutPsnr(r.Out),
            Lines({"Unchanged(a)", "Replaced(ui/b): PSNR X dB", "Unchanged(odd)", "Unchanged(mips)",
                   "Unchanged(bell\a)", "Imported: 1 replaced, 4 unchanged, 0 refused"}));
  ExpectUntouched(before, dir.Path());
  EXPECT_FALSE(testing_support::StampOf(dir / ("new/cache/" + Catalogue + ".orig")).Exists);

  // The same import in place gives the same payloads; the copy is compact: it drops the lead
  // bytes and the replaced payload, which no fragment names.
  TempDir inPlace;
  testing_support::WriteFile(inPlace / Catalogue, before.CatalogueBytes);
  testing_support::WriteFile(inPlace / Data, before.DataBytes);
  ASSERT_EQ(Tool({"--import=" + dir / "work"}, inPlace.Path()).Status, 0);
  EXPECT_EQ(
      testing_support::PayloadsOf(dir / ("new/cache/" + Catalogue), dir / ("new/cache/" + Data)),
      testing_support::PayloadsOf(inPlace / Catalogue, inPlace / Data));
  EXPECT_LT(ReadFileBytes(dir / ("new/cache/" + Data)).size() + 4, inPlace.Read(Data).size());
  // And its export shows the edited image as imported.
  ASSERT_EQ(Tool({"-h", "new/cache/" + Catalogue, "-d", "new/cache/" + Data, "-a", "--format=png",
                  "--dir=check"},
                 dir.Path())
                .Status,
            0);
  const ToolResult again = Tool(
      {"--import=check", "-h", "new/cache/" + Catalogue, "-d", "new/cache/" + Data}, dir.Path());
  EXPECT_EQ(again.Out, Lines({"Imported: 0 replaced, 5 unchanged, 0 refused"}));
}

// --cache-out at the cache's own folder, under any of its names, would write over the originals:
// a usage error that says so, nothing touched. An open error beneath another folder names that
// folder, so it cannot be read as the original's.
TEST(ImportCacheOutTest, TheCachesOwnFolderIsAUsageErrorAndOpenErrorsNameTheFolder) {
  TempDir dir;
  WriteMixedCache(dir.Path());
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Png).Status, 0);
  Edit(dir / "work/ui/b.png", TImageFormat::Png, [](TRaster& r) {
    SetPixel(r, 2, 3, {9, 9, 9, 9});
  });
  ASSERT_EQ(::symlink(".", (dir / "here").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "game").c_str(), 0755), 0);
  ASSERT_EQ(::link((dir / Data).c_str(), (dir / ("game/" + Data)).c_str()), 0);
  const TCacheState before = StateOf(dir.Path());
  const std::string tool = testing_support::ToolPath();
  const struct {
    std::string Out;
    std::string File;  // the original it names
  } cases[] = {{".", Catalogue},
               {dir.Path(), Catalogue},
               {"here", Catalogue},
               {dir.Path() + "//", Catalogue},
               {"game", Data}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Out);
    const ToolResult r = Tool({"--import=work", "--cache-out=" + c.Out}, dir.Path());
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Out, tool +
                         ": option \"--cache-out\" takes a folder other than the cache's, not \"" +
                         c.Out + "\" (it would write over \"" + c.File + "\")\r\n");
    EXPECT_EQ(r.Err, "");
    ExpectUntouched(before, dir.Path());
  }
  ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / ("out/" + Data)).c_str(), 0755), 0);
  const ToolResult r = Tool({"--import=work", "--cache-out=out"}, dir.Path());
  EXPECT_EQ(r.Status, 217);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, Lines({"Error: cannot open \"out/" + Data +
                          "\": it cannot be replaced (a folder or a device stands there, or its "
                          "folder takes no new file); nothing was imported, the cache is "
                          "unchanged"}));
  ExpectUntouched(before, dir.Path());
}

// ---- mip chains --------------------------------------------------------------------------------

constexpr std::size_t ChainTail = 256 + 64 + 16 + 16 + 16;  // 16x16 to 1x1 of a 32x32 DXT5
constexpr std::size_t ShortTail = 256 + 64 + 16;            // 32x16 to 8x4 of a 64x32 DXT1
constexpr std::size_t PlainTail = 41;  // past the 128 bytes of a 16x16 DXT1: 40 would be a chain

// "chain" holds a chain to 1x1 and "short" one to 4x4, both of random bytes as no encoder of this
// tool makes them; "plain" 41 bytes past its top level, which are no chain.
std::vector<TFixtureTexture> ChainScene() {
  TFixtureTexture chain = Painted("chain", FormatDXT5, 32, 32, 11);
  chain.Blocks += testing_support::RandomBytes(ChainTail, 12);
  TFixtureTexture shortChain = Painted("short", FormatDXT1, 64, 32, 13);
  shortChain.Blocks += testing_support::RandomBytes(ShortTail, 14);
  TFixtureTexture plain = Painted("plain", FormatDXT1, 16, 16, 15);
  plain.Blocks += testing_support::RandomBytes(PlainTail, 16);
  return {chain, shortChain, plain};
}

// The levels below the top one as the import must make them from `picture`: each the halving of
// the one above (image::NextMipLevel, held to its reference by its own test), encoded in the padded
// grid, for `count` levels below the top.
std::string LevelsOf(const TRaster& picture, std::uint16_t format, std::size_t count) {
  std::string levels;
  image::TEncodeOptions padded;
  padded.Grid = image::TBlockGrid::Padded;
  TRaster level = image::NextMipLevel(picture);
  for (std::size_t k = 0; k < count; ++k) {
    const image::TEncodedBlocks blocks = image::EncodeBlocks(level, format, padded);
    levels.append(blocks.Bytes.begin(), blocks.Bytes.end());
    if (k + 1 < count) level = image::NextMipLevel(level);
  }
  return levels;
}

// The same, where the old picture (what the texture exported) is known: a block of a level whose
// pixels equal those of the same level made from the old picture keeps its old bytes, taken from
// `oldLevels`; every other block is encoded anew.
std::string LevelsOf(const TRaster& picture, const TRaster& oldPicture, std::uint16_t format,
                     std::size_t count, const std::string& oldLevels) {
  const std::size_t blockBytes = format == FormatDXT1 ? 8 : 16;
  std::string levels;
  image::TEncodeOptions padded;
  padded.Grid = image::TBlockGrid::Padded;
  TRaster level = image::NextMipLevel(picture), oldLevel = image::NextMipLevel(oldPicture);
  for (std::size_t k = 0; k < count; ++k) {
    const image::TEncodedBlocks blocks = image::EncodeBlocks(level, format, padded);
    const std::size_t across = (level.Width() + 3u) / 4u;
    for (std::size_t b = 0; b < blocks.BlockCount; ++b) {
      const std::size_t bx = b % across, by = b / across;
      bool same = true;
      for (std::size_t y = 4 * by; y < std::min<std::size_t>(4 * by + 4, level.Height()); ++y) {
        for (std::size_t x = 4 * bx; x < std::min<std::size_t>(4 * bx + 4, level.Width()); ++x) {
          const TColor a = level.Row(y)[x], c = oldLevel.Row(y)[x];
          same = same && a.B == c.B && a.G == c.G && a.R == c.R && a.A == c.A;
        }
      }
      levels += same ? oldLevels.substr(levels.size(), blockBytes)
                     : std::string(blocks.Bytes.begin() + b * blockBytes,
                                   blocks.Bytes.begin() + (b + 1) * blockBytes);
    }
    if (k + 1 < count) {
      level = image::NextMipLevel(level);
      oldLevel = image::NextMipLevel(oldLevel);
    }
  }
  return levels;
}

void ChangeAPixel(TRaster& r) { SetPixel(r, 1, 1, {0, 0, 255, 255}); }

TEST(ImportMipsTest, AnEditedImageGetsEveryLevelAnewAndAnUntouchedOneChangesNothing) {
  TempDir dir;
  testing_support::WriteCache(dir.Path(), ChainScene());
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Png).Status, 0);
  const TCacheState untouched = StateOf(dir.Path());
  const ToolResult same = Tool({"--import=work"}, dir.Path());
  EXPECT_EQ(same.Out, Lines({"Imported: 0 replaced, 3 unchanged, 0 refused"}));
  ExpectUntouched(untouched, dir.Path());

  const std::vector<std::string> before = testing_support::PayloadsOf(dir / Catalogue, dir / Data);
  const TRaster oldPictures[2] = {ReadPicture(dir / "work/chain.png", TImageFormat::Png),
                                  ReadPicture(dir / "work/short.png", TImageFormat::Png)};
  for (const char* name : {"work/chain.png", "work/short.png", "work/plain.png"}) {
    Edit(dir / name, TImageFormat::Png, ChangeAPixel);
  }
  const ToolResult r = Tool({"--import=work"}, dir.Path());
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(WithoutPsnr(r.Out),
            Lines({"Replaced(chain): PSNR X dB, 5 mip levels made",
                   "Replaced(short): PSNR X dB, 3 mip levels made",
                   "Replaced(plain): PSNR X dB, kept 41 bytes past the top level",
                   "Imported: 3 replaced, 0 unchanged, 0 refused"}));
  const std::vector<std::string> after = testing_support::PayloadsOf(dir / Catalogue, dir / Data);
  const struct {
    const char* Name;
    std::uint16_t Format;
    std::size_t Top, Levels;
  } textures[] = {{"chain", FormatDXT5, 1024, 5}, {"short", FormatDXT1, 1024, 3}};
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(textures[k].Name);
    ASSERT_EQ(after[k].size(), before[k].size());
    const TRaster picture =
        ReadPicture(dir / ("work/" + std::string(textures[k].Name) + ".png"), TImageFormat::Png);
    // The edit reaches one block of each level; the others keep the random bytes they had.
    const std::string levels = after[k].substr(textures[k].Top);
    EXPECT_TRUE(levels == LevelsOf(picture, oldPictures[k], textures[k].Format, textures[k].Levels,
                                   before[k].substr(textures[k].Top)));
    const std::size_t blockBytes = textures[k].Format == FormatDXT1 ? 8 : 16;
    std::size_t changed = 0;
    for (std::size_t b = 0; b * blockBytes < levels.size(); ++b) {
      changed += levels.compare(b * blockBytes, blockBytes, before[k],
                                textures[k].Top + b * blockBytes, blockBytes) != 0;
    }
    EXPECT_EQ(changed, textures[k].Levels);
  }
  EXPECT_TRUE(after[2].substr(128) == before[2].substr(128)) << "bytes that are no chain stay";

  // Imported once, the image changes nothing more; the DDS export holds the levels made.
  const TCacheState replaced = StateOf(dir.Path());
  EXPECT_EQ(Tool({"--import=work"}, dir.Path()).Out,
            Lines({"Imported: 0 replaced, 3 unchanged, 0 refused"}));
  ExpectUntouched(replaced, dir.Path());
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Dds, "dds").Status, 0);
  EXPECT_TRUE(ReadFileBytes(dir / "dds/chain.dds").substr(128) == after[0]);
}

TEST(ImportMipsTest, KeepKeepsTheOldLevelsAsTheyAre) {
  TempDir dir;
  testing_support::WriteCache(dir.Path(), ChainScene());
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Tga).Status, 0);
  const std::vector<std::string> before = testing_support::PayloadsOf(dir / Catalogue, dir / Data);
  Edit(dir / "work/chain.tga", TImageFormat::Tga, ChangeAPixel);
  const ToolResult r = Tool({"--import=work", "--mips=keep"}, dir.Path());
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(WithoutPsnr(r.Out),
            Lines({"Replaced(chain): PSNR X dB, kept 368 bytes past the top level",
                   "Imported: 1 replaced, 2 unchanged, 0 refused"}));
  const std::vector<std::string> after = testing_support::PayloadsOf(dir / Catalogue, dir / Data);
  EXPECT_TRUE(after[0].substr(1024) == before[0].substr(1024));
  EXPECT_FALSE(after[0].substr(0, 1024) == before[0].substr(0, 1024));
}

// A DDS that holds the whole chain is taken as it is, every level; one of a single level gets its
// levels made from its decoded top level.
TEST(ImportMipsTest, ADdsWithTheWholeChainIsTakenAsItIs) {
  TempDir dir;
  testing_support::WriteCache(dir.Path(), ChainScene());
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Dds).Status, 0);
  // Blocks of another encoder in every level: the top level's first two swapped, the levels random.
  std::string dds = ReadFileBytes(dir / "work/chain.dds");
  ASSERT_EQ(dds.size(), 128 + 1024 + ChainTail);
  const std::string first = dds.substr(128, 16);
  dds.replace(128, 16, dds.substr(144, 16));
  dds.replace(144, 16, first);
  dds.replace(128 + 1024, ChainTail, testing_support::RandomBytes(ChainTail, 21));
  dir.Write("work/chain.dds", dds);
  // One level of random blocks, 16 x 8 (a side no multiple of 4... none: 16 / 4 blocks).
  const std::string top = testing_support::RandomBytes(1024 / 2, 22);
  {
    base::TFile out(::open((dir / "work/short.dds").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(out.IsOpen());
    const std::string whole = top + top;  // 16 x 8 blocks of DXT1
    image::WriteDds(out, FormatDXT1, 64, 32, reinterpret_cast<const std::uint8_t*>(whole.data()));
  }
  const ToolResult r = Tool({"--import=work"}, dir.Path());
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, Lines({"Replaced(chain): lossless, 5 mip levels taken as they are",
                          "Replaced(short): lossless, 3 mip levels made",
                          "Imported: 2 replaced, 1 unchanged, 0 refused"}));
  const std::vector<std::string> after = testing_support::PayloadsOf(dir / Catalogue, dir / Data);
  EXPECT_TRUE(after[0] == dds.substr(128));
  const std::string whole = top + top;
  const TRaster decoded = image::DecodeBlocks(FormatDXT1, 64, 32, image::TBlockGrid::Padded,
                                              reinterpret_cast<const std::uint8_t*>(whole.data()));
  EXPECT_TRUE(after[1] == whole + LevelsOf(decoded, FormatDXT1, 3));
}

// A DDS of its top level alone, as many editors save one, keeps the old blocks of the levels that
// its edit does not reach, as the same edit in a TGA does; the old levels are random blocks.
TEST(ImportMipsTest, AOneLevelDdsKeepsTheLevelBlocksThatTheSameEditInATgaKeeps) {
  TempDir viaTga, viaDds;
  for (const TempDir* dir : {&viaTga, &viaDds}) {
    testing_support::WriteCache(dir->Path(), ChainScene());
  }
  ASSERT_EQ(ExportAll(viaTga.Path(), TImageFormat::Tga).Status, 0);
  ASSERT_EQ(ExportAll(viaDds.Path(), TImageFormat::Dds).Status, 0);
  const std::vector<std::string> before =
      testing_support::PayloadsOf(viaTga / Catalogue, viaTga / Data);
  // One block of the top level edited: both files bring the same pixels.
  std::string top = before[0].substr(0, 1024);
  TRaster flat(4, 4, 4, 4);
  for (std::size_t k = 0; k < 16; ++k) SetPixel(flat, k % 4, k / 4, {0, 0, 255, 255});
  top.replace(0, 16, Encoded(flat, FormatDXT5));
  const auto* topBlocks = reinterpret_cast<const std::uint8_t*>(top.data());
  WritePicture(viaTga / "work/chain.tga", TImageFormat::Tga,
               image::DecodeBlocks(FormatDXT5, 32, 32, image::TBlockGrid::Whole, topBlocks));
  {
    base::TFile out(::open((viaDds / "work/chain.dds").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(out.IsOpen());
    image::WriteDds(out, FormatDXT5, 32, 32, topBlocks);
  }
  for (const TempDir* dir : {&viaTga, &viaDds}) {
    EXPECT_EQ(Tool({"--import=work"}, dir->Path()).Out,
              Lines({"Replaced(chain): lossless, 5 mip levels made",
                     "Imported: 1 replaced, 2 unchanged, 0 refused"}));
  }
  const std::string afterTga = testing_support::PayloadsOf(viaTga / Catalogue, viaTga / Data)[0];
  const std::string afterDds = testing_support::PayloadsOf(viaDds / Catalogue, viaDds / Data)[0];
  ASSERT_EQ(afterDds.size(), 1024 + ChainTail);
  EXPECT_TRUE(afterDds.substr(0, 1024) == top);
  EXPECT_TRUE(afterDds.substr(1024) == afterTga.substr(1024));
  std::size_t changed = 0;  // of the 16 + 4 + 1 + 1 + 1 level blocks, one a level
  for (std::size_t b = 1024; b < afterDds.size(); b += 16) {
    changed += afterDds.compare(b, 16, before[0], b, 16) != 0;
  }
  EXPECT_EQ(changed, 5u);
}

// A side below 4 leaves the top level no whole block, and its payload's one block is no 1x1 level:
// the import keeps it as any other bytes past the top level, and the DDS export has one level.
TEST(ImportMipsTest, ATopLevelOfNoWholeBlockHasNoChain) {
  TempDir dir;
  TFixtureTexture two = Painted("two", FormatDXT1, 2, 2, 31);
  two.Blocks = testing_support::RandomBytes(8, 32);
  TFixtureTexture three = Painted("three", FormatDXT5, 3, 1, 33);
  three.Blocks = testing_support::RandomBytes(16, 34);
  testing_support::WriteCache(dir.Path(), {two, three});
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Png).Status, 0);
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Dds, "dds").Status, 0);
  // One level: the block of padding that stands for the top level, and no level below it.
  EXPECT_EQ(ReadFileBytes(dir / "dds/two.dds").size(), 128u + 8u);
  EXPECT_EQ(ReadFileBytes(dir / "dds/three.dds").size(), 128u + 16u);
  const std::vector<std::string> before = testing_support::PayloadsOf(dir / Catalogue, dir / Data);
  for (const char* name : {"work/two.png", "work/three.png"}) {
    Edit(dir / name, TImageFormat::Png, [](TRaster& r) {
      for (std::size_t k = 0; k < r.Width() * r.Height(); ++k) {
        SetPixel(r, k % r.Width(), k / r.Width(),
                 {static_cast<std::uint8_t>(60 * k), static_cast<std::uint8_t>(255 - 70 * k),
                  static_cast<std::uint8_t>(k % 2 ? 250 : 0), 255});
      }
    });
  }
  const ToolResult r = Tool({"--import=work"}, dir.Path());
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, Lines({"Imported: 0 replaced, 2 unchanged, 0 refused"}));
  EXPECT_TRUE(testing_support::PayloadsOf(dir / Catalogue, dir / Data) == before);
}

// The DDS files that modders' tools write besides DXT1 and DXT5: uncompressed pixels are encoded
// like a PNG, DXT3 is decoded and encoded anew with the line saying so, any other is refused by
// its name.
TEST(ImportDdsTest, PixelsAndDxt3AreEncodedAndOtherFormatsRefusedByName) {
  TempDir dir;
  const TFixtureTexture same = Painted("same", FormatDXT1, 8, 8, 56);
  testing_support::WriteCache(
      dir.Path(), {Painted("rgba", FormatDXT5, 8, 8, 51), Painted("dxt3", FormatDXT5, 8, 8, 52),
                   Painted("bc7", FormatDXT1, 8, 8, 53), same});
  ASSERT_EQ(::mkdir((dir / "work").c_str(), 0755), 0);
  const auto header = [](const std::string& fourCc, std::uint32_t pixelFlags) {
    using testing_support::Le32;
    return std::string("DDS ") + Le32(124) + Le32(0x1007) + Le32(8) + Le32(8) + Le32(0) + Le32(0) +
           Le32(0) + std::string(44, '\0') + Le32(32) + Le32(pixelFlags) + fourCc +
           std::string(20, '\0') + Le32(0x1000) + std::string(16, '\0');
  };
  // DX10 R8G8B8A8_UNORM: the picture's pixels, row by row from the top.
  const auto rgbaDds = [&](const TRaster& picture) {
    std::string rgba = header("DX10", 4) + testing_support::Le32(28) + testing_support::Le32(3) +
                       std::string(4, '\0') + testing_support::Le32(1) + std::string(4, '\0');
    for (std::size_t y = 0; y < 8; ++y) {
      for (std::size_t x = 0; x < 8; ++x) {
        const TColor c = picture.Row(y)[x];
        rgba += std::string{static_cast<char>(c.R), static_cast<char>(c.G), static_cast<char>(c.B),
                            static_cast<char>(c.A)};
      }
    }
    return rgba;
  };
  const TRaster picture = Painting(8, 8, 54);
  dir.Write("work/rgba.dds", rgbaDds(picture));
  // The pixels the texture exports today: unchanged, as the same PNG would be.
  dir.Write("work/same.dds", rgbaDds(image::DecodeBlocks(
                                 FormatDXT1, 8, 8, image::TBlockGrid::Whole,
                                 reinterpret_cast<const std::uint8_t*>(same.Blocks.data()))));
  dir.Write("work/dxt3.dds", header("DXT3", 4) + testing_support::RandomBytes(4 * 16, 55));
  dir.Write("work/bc7.dds", header("DX10", 4) + testing_support::Le32(98) +
                                testing_support::Le32(3) + std::string(4, '\0') +
                                testing_support::Le32(1) + std::string(4, '\0') +
                                std::string(64, '\0'));
  const ToolResult r = Tool({"--import=work"}, dir.Path());
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(WithoutPsnr(r.Out),
            Lines({"Replaced(rgba): PSNR X dB", "Replaced(dxt3): PSNR X dB, re-encoded from DXT3",
                   "Refused(bc7): DDS is BC7, which this tool cannot read",
                   "Imported: 2 replaced, 1 unchanged, 1 refused"}));
  EXPECT_EQ(r.Err, Lines({"Error while importing(bc7): DDS is BC7, which this tool cannot read"}));
  // The pixels were encoded as the same picture given as PNG would be.
  const std::vector<std::string> payloads =
      testing_support::PayloadsOf(dir / Catalogue, dir / Data);
  const std::string blocks = Painted("rgba", FormatDXT5, 8, 8, 51).Blocks;
  const image::TEncodedBlocks want = image::EncodeBlocks(
      picture, FormatDXT5, {}, reinterpret_cast<const std::uint8_t*>(blocks.data()), blocks.size());
  EXPECT_TRUE(payloads[0] == std::string(want.Bytes.begin(), want.Bytes.end()));
}

TEST(ImportResizeTest, TakesAnImageOfAnotherSizeOnlyWhenAllowed) {
  TempDir dir;
  testing_support::WriteCache(dir.Path(), ChainScene());
  ASSERT_EQ(::mkdir((dir / "work").c_str(), 0755), 0);
  const TRaster larger = Painting(64, 64, 31), smaller = Painting(8, 8, 32);
  WritePicture(dir / "work/chain.png", TImageFormat::Png, larger);
  WritePicture(dir / "work/plain.png", TImageFormat::Png, smaller);
  WritePicture(dir / "work/short.png", TImageFormat::Png, Painting(32, 32, 33));
  const TCacheState before = StateOf(dir.Path());

  const ToolResult refused = Tool({"--import=work"}, dir.Path());
  EXPECT_EQ(refused.Status, 1);
  EXPECT_EQ(refused.Err,
            Lines({"Error while importing(chain): Image is 64x64, texture is 32x32 (--allow-resize "
                   "takes another size)",
                   "Error while importing(short): Image is 32x32, texture is 64x32 (--allow-resize "
                   "takes another size)",
                   "Error while importing(plain): Image is 8x8, texture is 16x16 (--allow-resize "
                   "takes another size)"}));
  ExpectUntouched(before, dir.Path());
  const ToolResult kept =
      Tool({"--import=work", "--allow-resize", "--mips=keep", "--match=chain"}, dir.Path());
  EXPECT_EQ(kept.Status, 1);
  EXPECT_EQ(kept.Err, Lines({"Error while importing(chain): Image is 64x64: --mips=keep cannot "
                             "keep the mip levels of another size"}));
  ExpectUntouched(before, dir.Path());

  // Into a new cache beneath a folder, the catalogue written there takes the new sizes too.
  const ToolResult beneath =
      Tool({"--import=work", "--allow-resize", "--cache-out=out"}, dir.Path());
  EXPECT_EQ(beneath.Status, 0) << beneath.Err;
  ExpectUntouched(before, dir.Path());
  {
    cache::TNameStore names;
    const std::vector<cache::TTexture> written = EntriesOf(dir / ("out/" + Catalogue), names);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].Width, 64);
    EXPECT_EQ(written[0].Height, 64);
    EXPECT_EQ(written[2].Width, 8);
    EXPECT_EQ(written[2].Height, 8);
  }

  const std::vector<std::string> old = testing_support::PayloadsOf(dir / Catalogue, dir / Data);
  const ToolResult r = Tool({"--import=work", "--allow-resize"}, dir.Path());
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(
      WithoutPsnr(r.Out),
      Lines({"Replaced(chain): PSNR X dB, now 64x64, 6 mip levels made",
             "Replaced(short): PSNR X dB, now 32x32, 3 mip levels made, 1023 half-transparent "
             "pixels made transparent or opaque: DXT1 holds one bit of alpha",
             "Replaced(plain): PSNR X dB, now 8x8, kept 41 bytes past the top level, 63 "
             "half-transparent pixels made transparent or opaque: DXT1 holds one bit of alpha",
             "Imported: 3 replaced, 0 unchanged, 0 refused"}));
  cache::TNameStore names;
  const std::vector<cache::TTexture> entries = EntriesOf(dir / Catalogue, names);
  const std::vector<std::string> payloads =
      testing_support::PayloadsOf(dir / Catalogue, dir / Data);
  const struct {
    std::uint16_t Width, Height;
    std::size_t Bytes;
  } want[] = {{64, 64, 4096 + 1024 + 256 + 64 + 16 + 16 + 16},  // to 1x1, as the chain was
              {32, 32, 512 + 128 + 32 + 8},                     // to 4x4, as the chain was
              {8, 8, 32 + PlainTail}};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(entries[k].Name);
    EXPECT_EQ(entries[k].Width, want[k].Width);
    EXPECT_EQ(entries[k].Height, want[k].Height);
    EXPECT_EQ(payloads[k].size(), want[k].Bytes);
  }
  EXPECT_TRUE(payloads[0].substr(4096) == LevelsOf(larger, FormatDXT5, 6));
  EXPECT_TRUE(payloads[2].substr(32) == old[2].substr(128)) << "the bytes past the old top level";
  // The texture exports at its new size, and the listing counts its new chain.
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Png, "again").Status, 0);
  EXPECT_EQ(ReadPicture(dir / "again/chain.png", TImageFormat::Png).Width(), 64);
  EXPECT_NE(Tool({"-l", "--json", "--match=chain"}, dir.Path()).Out.find("\"mip_levels\":7"),
            std::string::npos);
  // The original catalogue puts the old sizes back.
  EXPECT_TRUE(ReadFileBytes(dir / (Catalogue + ".orig")) == before.CatalogueBytes);
}

// An image followed by a gigabyte of sparse zeros (4 KiB on disk) is read no further than its
// picture: under an address space of 400 MB the import takes it, for each format.
TEST(ImportBoundedReadTest, ASparseGigabyteAfterTheImageIsNotRead) {
#ifdef MORVEX_UNDER_SANITIZER
  GTEST_SKIP() << "a sanitizer reserves more address space than this limit allows";
#else
  for (const TImageFormat format : {TImageFormat::Png, TImageFormat::Tga, TImageFormat::Dds}) {
    SCOPED_TRACE(NameOf(format));
    TempDir dir;
    testing_support::WriteCache(dir.Path(), {Painted("t", FormatDXT5, 64, 64, 41)});
    ASSERT_EQ(ExportAll(dir.Path(), format).Status, 0);
    const std::string path = dir / ("work/t" + ExtensionOf(format));
    if (format == TImageFormat::Dds) {
      std::string dds = ReadFileBytes(path);
      dds[128] = static_cast<char>(dds[128] ^ 1);  // another first block
      dir.Write("work/t.dds", dds);
    } else {
      Edit(path, format, ChangeAPixel);
    }
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    ASSERT_EQ(::truncate(path.c_str(), info.st_size + (off_t{1} << 30)), 0);
    RunOptions limited;
    limited.LimitResource = RLIMIT_AS;
    limited.Limit = rlim_t{400} << 20;
    const ToolResult r = Tool({"--import=work"}, dir.Path(), limited);
    if (r.Status == testing_support::CannotLimit) GTEST_SKIP() << "RLIMIT_AS refused";
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(WithoutPsnr(r.Out).substr(0, 13), "Replaced(t): ");
  }
#endif
}

// A DDS of another size that brings the whole chain of its size is taken as it is, every level.
TEST(ImportResizeTest, ADdsOfAnotherSizeBringsItsOwnChain) {
  TempDir dir;
  testing_support::WriteCache(dir.Path(), ChainScene());
  ASSERT_EQ(::mkdir((dir / "work").c_str(), 0755), 0);
  // 64x64 DXT5: 4096 bytes of top level, then 32x32 to 1x1.
  const std::string blocks =
      testing_support::RandomBytes(4096 + 1024 + 256 + 64 + 16 + 16 + 16, 61);
  image::TMipChain chain;
  chain.Levels = 7;
  {
    base::TFile out(::open((dir / "work/chain.dds").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(out.IsOpen());
    image::WriteDds(out, FormatDXT5, 64, 64, reinterpret_cast<const std::uint8_t*>(blocks.data()),
                    chain);
  }
  const ToolResult r = Tool({"--import=work", "--allow-resize"}, dir.Path());
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, Lines({"Replaced(chain): lossless, now 64x64, 6 mip levels taken as they are",
                          "Imported: 1 replaced, 0 unchanged, 0 refused"}));
  EXPECT_TRUE(testing_support::PayloadsOf(dir / Catalogue, dir / Data)[0] == blocks);
}

// ---- the colours under transparent pixels, and DXT1's one bit of alpha -------------------------

constexpr std::size_t Dxt1ChainTail = 128 + 32 + 8 + 8 + 8;  // 16x16 to 1x1 of a 32x32 DXT1

// Random blocks, as no encoder of this tool makes them: their decodes hold pixels of alpha 0 whose
// colours are not black (DXT5) or are black (DXT1), with and without a chain of random bytes.
std::vector<TFixtureTexture> HiddenColourScene() {
  const auto random = [](const char* name, std::uint16_t format, std::uint16_t side,
                         std::size_t tail, unsigned seed) {
    TFixtureTexture texture = Painted(name, format, side, side, seed);
    texture.Blocks = testing_support::RandomBytes(texture.Blocks.size() + tail, seed);
    return texture;
  };
  return {random("dxt5", FormatDXT5, 16, 0, 71), random("dxt1", FormatDXT1, 16, 0, 72),
          random("dxt5/chain", FormatDXT5, 32, ChainTail, 73),
          random("dxt1/chain", FormatDXT1, 32, Dxt1ChainTail, 74)};
}

const char* const HiddenColourImages[] = {"work/dxt5.png", "work/dxt1.png", "work/dxt5/chain.png",
                                          "work/dxt1/chain.png"};

// What an editor that clears the colours of fully transparent pixels on saving does to them.
std::function<void(TRaster&)> ClearHidden(TColor cleared) {
  return [cleared](TRaster& r) {
    std::size_t hidden = 0;
    for (std::size_t y = 0; y < r.Height(); ++y) {
      for (std::size_t x = 0; x < r.Width(); ++x) {
        if (r.Row(y)[x].A == 0) r.Row(y)[x] = cleared, ++hidden;
      }
    }
    EXPECT_GT(hidden, 0u) << "no pixel of alpha 0 to clear";
  };
}

// An untouched export whose hidden colours an editor cleared (to black, as GIMP's PNG export
// does, or to white) imports as unchanged: nothing written. Taken as they are, they would change
// every DXT5 texture and the DXT1 texture's levels.
TEST(ImportHiddenColoursTest, ClearedColoursUnderTransparentPixelsChangeNothing) {
  for (const TColor cleared : {TColor{0, 0, 0, 0}, TColor{255, 255, 255, 0}}) {
    SCOPED_TRACE(cleared.R);
    TempDir dir;
    testing_support::WriteCache(dir.Path(), HiddenColourScene());
    ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Png).Status, 0);
    for (const char* image : HiddenColourImages) {
      Edit(dir / image, TImageFormat::Png, ClearHidden(cleared));
    }
    const TCacheState before = StateOf(dir.Path());
    const ToolResult r = Tool({"--import=work"}, dir.Path());
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, Lines({"Imported: 0 replaced, 4 unchanged, 0 refused"}));
    ExpectUntouched(before, dir.Path());

    const ToolResult asTheyAre =
        Tool({"--import=work", "--hidden-colours=image", "--dry-run"}, dir.Path());
    std::vector<std::string> lines = {"Replaced(dxt5): PSNR X dB",
                                      "Replaced(dxt5/chain): PSNR X dB, 5 mip levels made"};
    // DXT1 decodes a transparent pixel as black, and keeps a block whose pixels of alpha below
    // 128 are transparent whatever their colour; its levels are made from the colours too.
    if (cleared.R != 0) lines.push_back("Replaced(dxt1/chain): PSNR X dB, 5 mip levels made");
    lines.push_back(cleared.R != 0 ? "Imported: 3 replaced, 1 unchanged, 0 refused"
                                   : "Imported: 2 replaced, 2 unchanged, 0 refused");
    EXPECT_EQ(WithoutPsnr(asTheyAre.Out), Lines(lines));
    ExpectUntouched(before, dir.Path());
  }
}

// An edited image whose hidden colours were cleared imports to the payloads of the same edit
// without the clearing, top level and levels; --hidden-colours=image encodes the image's colours
// as they are: the payload EncodeBlocks gives for the cleared picture.
TEST(ImportHiddenColoursTest, AnEditImportsAsWithoutTheClearingOrWithTheImagesColours) {
  TempDir dir;
  testing_support::WriteCache(dir.Path(), HiddenColourScene());
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Png).Status, 0);
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Png, "cleared").Status, 0);
  for (const char* image : HiddenColourImages) {
    Edit(dir / image, TImageFormat::Png, ChangeAPixel);
    const std::string cleared = "cleared/" + std::string(image).substr(5);
    Edit(dir / cleared, TImageFormat::Png, ChangeAPixel);
    Edit(dir / cleared, TImageFormat::Png, ClearHidden({255, 0, 255, 0}));
  }
  for (const auto& [images, out] : {std::pair{"work", "edited"}, {"cleared", "texture"}}) {
    const ToolResult r =
        Tool({"--import=" + std::string(images), "--cache-out=" + std::string(out)}, dir.Path());
    EXPECT_EQ(r.Status, 0) << r.Err;
  }
  const ToolResult r =
      Tool({"--import=cleared", "--cache-out=image", "--hidden-colours=image"}, dir.Path());
  EXPECT_EQ(r.Status, 0) << r.Err;
  const auto payloads = [&](const std::string& folder) {
    return testing_support::PayloadsOf(dir / (folder + "/" + Catalogue),
                                       dir / (folder + "/" + Data));
  };
  const std::vector<std::string> old = testing_support::PayloadsOf(dir / Catalogue, dir / Data);
  EXPECT_TRUE(payloads("texture") == payloads("edited"));
  const std::vector<std::string> taken = payloads("image");
  const TRaster picture = ReadPicture(dir / "cleared/dxt5.png", TImageFormat::Png);
  const image::TEncodedBlocks blocks = image::EncodeBlocks(
      picture, FormatDXT5, {}, reinterpret_cast<const std::uint8_t*>(old[0].data()), old[0].size());
  EXPECT_TRUE(taken[0] == std::string(blocks.Bytes.begin(), blocks.Bytes.end()));
  EXPECT_FALSE(taken[0] == payloads("edited")[0]);
}

// An image of another size has no decode to take colours from: with --allow-resize its colours
// are encoded as they are, whatever --hidden-colours says.
TEST(ImportHiddenColoursTest, AnImageOfAnotherSizeKeepsItsColours) {
  TempDir dir;
  testing_support::WriteCache(dir.Path(), {Painted("t", FormatDXT5, 16, 16, 75)});
  ASSERT_EQ(::mkdir((dir / "work").c_str(), 0755), 0);
  TRaster picture = Painting(32, 32, 76);
  for (std::size_t y = 0; y < 32; ++y) {
    for (std::size_t x = 0; x < 16; ++x) picture.Row(y)[x].A = 0;  // colours under them go on
  }
  WritePicture(dir / "work/t.png", TImageFormat::Png, picture);
  const std::string expected = Encoded(picture, FormatDXT5);
  for (const char* from : {"--hidden-colours=texture", "--hidden-colours=image"}) {
    SCOPED_TRACE(from);
    const std::string out = std::string("out-") + (from + 17);
    const ToolResult r =
        Tool({"--import=work", "--allow-resize", from, "--cache-out=" + out}, dir.Path());
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(WithoutPsnr(r.Out), Lines({"Replaced(t): PSNR X dB, now 32x32",
                                         "Imported: 1 replaced, 0 unchanged, 0 refused"}));
    EXPECT_TRUE(testing_support::PayloadsOf(dir / (out + "/" + Catalogue),
                                            dir / (out + "/" + Data))[0] == expected);
  }
}

// A DXT1 texture's line counts the image's pixels of alpha 1 to 254 in its whole blocks, which
// became transparent or opaque; pixels outside the blocks, alpha 0 and 255, and DXT5 count none.
TEST(ImportHalfTransparentTest, TheLineOfADxt1TextureCountsThePixelsOfPartialAlpha) {
  TempDir dir;
  std::vector<TFixtureTexture> textures = {
      Painted("t", FormatDXT1, 8, 8, 81), Painted("odd", FormatDXT1, 10, 6, 82),
      Painted("soft", FormatDXT5, 8, 8, 83), Painted("bits", FormatDXT1, 8, 8, 84)};
  textures.push_back(ChainScene()[1]);  // "short", DXT1 with a chain to 4x4
  testing_support::WriteCache(dir.Path(), textures);
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Png).Status, 0);
  Edit(dir / "work/t.png", TImageFormat::Png, [](TRaster& r) {
    SetPixel(r, 0, 0, {0, 0, 255, 110});
    SetPixel(r, 1, 0, {0, 0, 255, 1});
    SetPixel(r, 2, 0, {0, 0, 255, 254});
    SetPixel(r, 3, 0, {0, 0, 255, 0});
    SetPixel(r, 4, 0, {0, 0, 255, 255});
  });
  Edit(dir / "work/odd.png", TImageFormat::Png, [](TRaster& r) {
    SetPixel(r, 1, 1, {0, 0, 255, 110});
    SetPixel(r, 9, 1, {0, 0, 255, 110});  // in no block
    SetPixel(r, 1, 5, {0, 0, 255, 110});  // in no block
  });
  Edit(dir / "work/soft.png", TImageFormat::Png, [](TRaster& r) {
    SetPixel(r, 1, 1, {0, 0, 255, 110});
  });
  Edit(dir / "work/bits.png", TImageFormat::Png, [](TRaster& r) {
    SetPixel(r, 1, 1, {0, 0, 255, 0});
    SetPixel(r, 2, 1, {0, 0, 255, 255});
  });
  Edit(dir / "work/short.png", TImageFormat::Png, [](TRaster& r) {
    for (std::size_t x = 0; x < 20; ++x) SetPixel(r, x, 3, {0, 255, 0, 200});
  });
  const ToolResult r = Tool({"--import=work"}, dir.Path());
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(WithoutPsnr(r.Out),
            Lines({"Replaced(t): PSNR X dB, 3 half-transparent pixels made transparent or opaque: "
                   "DXT1 holds one bit of alpha",
                   "Replaced(odd): PSNR X dB, 1 half-transparent pixel made transparent or "
                   "opaque: DXT1 holds one bit of alpha",
                   "Replaced(soft): PSNR X dB", "Replaced(bits): PSNR X dB",
                   "Replaced(short): PSNR X dB, 3 mip levels made, 20 half-transparent pixels "
                   "made transparent or opaque: DXT1 holds one bit of alpha",
                   "Imported: 5 replaced, 0 unchanged, 0 refused"}));
}

// ---- the command line --------------------------------------------------------------------------

TEST(ImportUsageTest, OptionsThatDoNotGoWithTheImportAreUsageErrors) {
  TempDir dir;
  testing_support::WriteCache(dir.Path(), {Painted("t", FormatDXT1, 8, 8, 1)});
  const TCacheState before = StateOf(dir.Path());
  const std::string tool = testing_support::ToolPath();
  const struct {
    std::vector<std::string> Arguments;
    std::string Line;
  } cases[] = {
      {{"--import=.", "-l"}, ": option \"--import\" does not go with -l"},
      {{"-e", "t", "--import=."}, ": option \"--import\" does not go with -e"},
      {{"--import=.", "-a"}, ": option \"--import\" does not go with -a"},
      {{"--import=.", "-n"}, ": option \"--import\" does not go with -n"},
      {{"--import=.", "--quality=good"},
       ": option \"--quality\" takes fast, normal or best, not \"good\""},
      {{"--quality=fast"}, ": option \"--quality\" applies to --import, which is not given"},
      {{"-l", "--cache-out=x"}, ": option \"--cache-out\" applies to --import, which is not given"},
      {{"--import="}, ": option \"--import\" takes a folder, not \"\""},
      {{"--import=.", "--cache-out="}, ": option \"--cache-out\" takes a folder, not \"\""},
      {{"--dry-run"}, ": option \"--dry-run\" applies to --import, which is not given"},
      {{"-a", "--verbose"}, ": option \"--verbose\" applies to --import, which is not given"},
      {{"--restore", "--dry-run"},
       ": option \"--dry-run\" applies to --import, which is not given"},
      {{"--import=.", "--mips=drop"}, ": option \"--mips\" takes rebuild or keep, not \"drop\""},
      {{"-l", "--mips=keep"}, ": option \"--mips\" applies to --import, which is not given"},
      {{"--allow-resize"}, ": option \"--allow-resize\" applies to --import, which is not given"},
      {{"--import=.", "--hidden-colours=alpha"},
       ": option \"--hidden-colours\" takes texture or image, not \"alpha\""},
      {{"-l", "--hidden-colours=image"},
       ": option \"--hidden-colours\" applies to --import, which is not given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    const ToolResult r = Tool(c.Arguments, dir.Path());
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Out, tool + c.Line + "\r\n");
    EXPECT_EQ(r.Err, "");
  }
  ExpectUntouched(before, dir.Path());
  EXPECT_EQ(testing_support::TemporariesIn(dir.Path()).size(), 0u);
}

// On a terminal the names are escaped as everywhere else.
TEST(ImportUsageTest, NamesOnATerminalAreEscaped) {
  TempDir dir;
  testing_support::WriteCache(dir.Path(), {Painted("bell\a", FormatDXT1, 4, 4, 1)});
  ASSERT_EQ(ExportAll(dir.Path(), TImageFormat::Tga).Status, 0);
  RunOptions options;
  options.Out = testing_support::TSink::Terminal;
  const ToolResult r = Tool({"--import=work", "--verbose"}, dir.Path(), options);
  EXPECT_EQ(r.Out, Lines({"Unchanged(bell\\x07)", "Imported: 0 replaced, 1 unchanged, 0 refused"}));
}

// The progress line, as -a writes it, appears only after the first second; below a minute the
// time left is in seconds.
TEST(ImportUsageTest, ProgressBeginsAfterTheFirstSecond) {
  EXPECT_EQ(cli::ImportProgressLine(0, 3, 1000), std::nullopt);
  EXPECT_EQ(cli::ImportProgressLine(1, 3, 1001),
            std::optional<std::string>("2 out of 3(50 %) Approx time left: 0 seconds"));
  EXPECT_EQ(cli::ImportProgressLine(0, 2, 59999),
            std::optional<std::string>("1 out of 2(0 %) Approx time left: 59 seconds"));
  EXPECT_EQ(cli::ImportProgressLine(0, 2, 60000),
            std::optional<std::string>("1 out of 2(0 %) Approx time left: 1 minutes"));
  EXPECT_EQ(cli::ImportProgressLine(0, 11, 60000),
            std::optional<std::string>("1 out of 11(0 %) Approx time left: 10 minutes"));
  EXPECT_EQ(cli::PsnrText(41.0749), "41.07");
  EXPECT_EQ(cli::PsnrText(9.996), "10.00");
}

}  // namespace
