/*
 * Checks the DDS writer at two levels: byte for byte against expectations assembled here, and
 * through outside readers that must open the result. Most tests make numbered or solid blocks,
 * pass them through Write, which creates a file in a temporary directory and returns its bytes,
 * and compare those with the wanted header and block grid. The rule behind the sizes is that
 * callers supply blocks only for whole 4x4 areas, while the file holds a grid rounded up to cover
 * the image, with transparent blocks in the gaps. The tests share only the constant format table,
 * so their order does not matter.
 */
#include "image/dds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "support/blocks.h"
#include "support/bytes.h"
#include "support/capture_error.h"
#include "support/temp_dir.h"

namespace {

using testing_support::CaptureError;
using testing_support::Le32;
using testing_support::RaisedError;
using testing_support::TempDir;

using testing_support::FormatDXT1;
using testing_support::FormatDXT5;

struct TFormatCase {
  const char* FourCc;
  std::uint16_t Format;
  std::size_t BlockBytes;
  std::string Transparent;  // the padding block
};

const TFormatCase Formats[] = {
    {"DXT1", FormatDXT1, testing_support::Dxt1BlockBytes,
     testing_support::TransparentBlock(FormatDXT1)},
    {"DXT5", FormatDXT5, testing_support::Dxt5BlockBytes,
     testing_support::TransparentBlock(FormatDXT5)},
};

// `count` blocks, block k made of the byte k + 1 (and a distinct last byte), so a block out of
// place shows.
std::string Blocks(std::size_t count, std::size_t blockBytes) {
  // Two blocks of 8 bytes come out as seven 0x01 and a 0xC0, then seven 0x02 and a 0xC1. The bytes
  // wrap, so blocks repeat after 256; a test that compares placement has to stay below that.
  std::string out;
  for (std::size_t k = 0; k < count; ++k) {
    out += std::string(blockBytes - 1, static_cast<char>(k + 1)) + static_cast<char>(0xC0 + k);
  }
  return out;
}

std::string Write(const TempDir& dir, const std::string& name, std::uint16_t format,
                  std::uint16_t width, std::uint16_t height, const std::string& blocks,
                  const image::TMipChain& chain = {}) {
  const std::string path = dir / name;
  base::TFile out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_TRUE(out.IsOpen()) << path;
  image::WriteDds(out, format, width, height, reinterpret_cast<const std::uint8_t*>(blocks.data()),
                  chain);
  out.Close();
  return dir.Read(name);
}

TEST(WriteDdsTest, WritesTheStandardHeader) {
  for (const TFormatCase& f : Formats) {
    SCOPED_TRACE(f.FourCc);
    TempDir dir;
    // 0x0108 by 0x0204 is 264 by 516 pixels, or 66 by 129 blocks. Width and height differ, and so
    // do the two bytes of each, so swapped fields or a wrong byte order would show.
    const std::string file =
        Write(dir, "out.dds", f.Format, 0x0108, 0x0204, Blocks(66 * 129, f.BlockBytes));
    const std::string want = std::string("DDS ") + Le32(124) + Le32(0x81007) + Le32(0x0204) +
                             Le32(0x0108) + Le32(66 * 129 * f.BlockBytes) + Le32(0) + Le32(0) +
                             std::string(44, '\0') + Le32(32) + Le32(4) + f.FourCc +
                             std::string(20, '\0') + Le32(0x1000) + std::string(16, '\0');
    // Guards the expectation itself: a miscounted run of zeros above would otherwise look like a
    // fault in the writer.
    ASSERT_EQ(want.size(), 128u);
    EXPECT_EQ(file.substr(0, 128), want);
  }
}

TEST(WriteDdsTest, PutsTheBlocksInPlaceAndPadsWithTransparentBlack) {
  // The mix covers exact multiples of four, remainders in one or both directions, grids that are
  // not square, and sizes under four, where no whole block exists and the file is padding alone.
  const struct {
    std::uint16_t Width, Height;
  } sizes[] = {{8, 8}, {6, 6}, {5, 9}, {2, 2}, {1, 1}, {3, 5}, {12, 4}, {4, 12}, {2, 8}, {9, 3}};
  for (const TFormatCase& f : Formats) {
    for (const auto& s : sizes) {
      SCOPED_TRACE(std::string(f.FourCc) + " " + std::to_string(s.Width) + "x" +
                   std::to_string(s.Height));
      // Rounded down for the blocks supplied, up for those written. For 5x9 that is 1 by 2
      // supplied and 2 by 3 written: block 0 and a pad, block 1 and a pad, then two pads.
      const std::size_t across = s.Width / 4, down = s.Height / 4;
      const std::size_t outAcross = (s.Width + 3) / 4, outDown = (s.Height + 3) / 4;
      // One block more than the grid holds: it must not be written.
      const std::string given = Blocks(across * down + 1, f.BlockBytes);
      std::string want;
      for (std::size_t by = 0; by < outDown; ++by) {
        for (std::size_t bx = 0; bx < outAcross; ++bx) {
          // The supplied blocks are packed by `across`, not `outAcross`, so the source index skips
          // the padding column.
          want += bx < across && by < down
                      ? given.substr((by * across + bx) * f.BlockBytes, f.BlockBytes)
                      : f.Transparent;
        }
      }
      TempDir dir;
      const std::string file = Write(dir, "out.dds", f.Format, s.Width, s.Height, given);
      ASSERT_EQ(file.size(), 128 + want.size());
      // Offset 20 holds the data size, which must count the padding blocks too.
      EXPECT_EQ(file.substr(20, 4), Le32(static_cast<std::uint32_t>(want.size())));
      EXPECT_EQ(file.substr(128), want);
    }
  }
}

TEST(WriteDdsTest, RefusesOtherFormatsBeforeWriting) {
  TempDir dir;
  const RaisedError e = CaptureError([&] { Write(dir, "out.dds", 0x206, 4, 4, Blocks(1, 16)); });
  EXPECT_EQ(e.ClassName, "Exception");
  EXPECT_EQ(e.Message, "Unsupported format(206)");
  // Write had created the file before the call threw, so an empty file shows that no part of the
  // header went out first.
  EXPECT_EQ(dir.Read("out.dds"), "");
}

TEST(WriteDdsTest, AFullDeviceIsAWriteError) {
  // Opening /dev/full succeeds and writes to it fail for lack of space, so the error can only come
  // from writing.
  base::TFile full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.IsOpen());
  const std::string blocks = Blocks(4, 16);
  const RaisedError e = CaptureError([&] {
    image::WriteDds(full, FormatDXT5, 6, 6, reinterpret_cast<const std::uint8_t*>(blocks.data()));
  });
  EXPECT_EQ(e.ClassName, "EWriteError");
}

// `test` is a whole shell command line, redirections included; only exit status 0 counts as
// present.
bool HaveCommand(const std::string& test) { return std::system(test.c_str()) == 0; }

// Solid blocks: DXT1 red (0xF800, index 0 everywhere), DXT5 the same colour under alpha 0x80.
std::string SolidBlocks(const TFormatCase& f, std::size_t count) {
  return testing_support::Repeat(f.Format == FormatDXT1 ? testing_support::SolidDxt1(0xF800)
                                                        : testing_support::SolidDxt5(0x80, 0xF800),
                                 count);
}

// What a reader made of a DDS file: each pixel R, G, B, A, rows top first.
struct TReadBack {
  int Status = -1;
  std::string Size;  // "W H"
  std::string Rgba;
};

// Both readers must open every size, keep the blocks' colours and see the padding as transparent
// black, also with a chain to 1x1 after the top level (its levels blue: the top level is read).
TEST(WriteDdsTest, PillowAndImageMagickOpenEverySize) {
  const std::string python = "/usr/bin/python3";
  const bool pillow = HaveCommand(python + " -c 'import PIL' >/dev/null 2>&1");
  // The ImageMagick reader runs both programs.
  const bool magick =
      HaveCommand("command -v identify >/dev/null 2>&1 && command -v convert >/dev/null 2>&1");
  if (!pillow || !magick) {
    GTEST_SKIP() << (pillow ? "" : "Pillow (python3-pil) ")
                 << (magick ? "" : "ImageMagick (identify and convert) ") << "missing";
  }
  const struct {
    std::uint16_t Width, Height;
  } sizes[] = {{1, 1}, {2, 2}, {3, 5}, {5, 9}, {6, 6}, {8, 8}, {13, 7}};
  for (const TFormatCase& f : Formats) {
    for (const auto& s : sizes) {
      for (const bool chained : {false, true}) {
        SCOPED_TRACE(std::string(f.FourCc) + " " + std::to_string(s.Width) + "x" +
                     std::to_string(s.Height) + (chained ? " with a chain" : ""));
        // Entry 0 is the top level, so a list of one leaves nothing to chain and would repeat the
        // unchained case.
        const std::vector<image::TMipLevel> levels =
            image::ChainLevels(f.Format, s.Width, s.Height, image::TChainEnd::OnePixel);
        if (chained && levels.size() == 1) continue;
        // The top level comes first, with whole blocks only; the blue levels are appended behind
        // it in order, largest first.
        std::string blocks = SolidBlocks(f, std::size_t{s.Width / 4u} * (s.Height / 4u));
        image::TMipChain chain;
        if (chained) {
          chain.Levels = levels.size();
          const std::string blue = f.Format == FormatDXT1
                                       ? testing_support::SolidDxt1(0x001F)
                                       : testing_support::SolidDxt5(0x80, 0x001F);
          for (std::size_t k = 1; k < levels.size(); ++k) {
            blocks += testing_support::Repeat(blue, levels[k].Bytes / f.BlockBytes);
          }
        }
        TempDir dir;
        Write(dir, "in.dds", f.Format, s.Width, s.Height, blocks, chain);
        // Each path is quoted and carries its own trailing space, so the command lines below can
        // join them directly.
        const std::string in = "'" + (dir / "in.dds") + "' ";
        const std::string size = "'" + (dir / "size") + "' ";
        const std::string pixels = "'" + (dir / "pixels") + "' ";
        // Both readers write the same two files, so the second overwrites the first's output; the
        // exit status is checked before either file is read. The Python script sits in single
        // quotes for the shell and therefore uses only double quotes inside.
        const std::pair<std::string, std::string> readers[] = {
            {"Pillow", python +
                           " -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]);"
                           " open(sys.argv[2], \"w\").write(\"%d %d\" % im.size);"
                           " open(sys.argv[3], \"wb\").write(im.convert(\"RGBA\").tobytes())' " +
                           in + size + pixels},
            {"ImageMagick", "identify -format '%w %h' " + in + ">" + size + "&& convert " + in +
                                "-depth 8 rgba:" + pixels},
        };
        for (const auto& reader : readers) {
          SCOPED_TRACE(reader.first);
          ASSERT_EQ(std::system((reader.second + " 2>/dev/null").c_str()), 0);
          EXPECT_EQ(dir.Read("size"), std::to_string(s.Width) + " " + std::to_string(s.Height));
          const std::string rgba = dir.Read("pixels");
          ASSERT_EQ(rgba.size(), 4u * s.Width * s.Height);
          for (std::size_t y = 0; y < s.Height; ++y) {
            for (std::size_t x = 0; x < s.Width; ++x) {
              const std::string pixel = rgba.substr(4 * (y * s.Width + x), 4);
              // Integer division first: at 6x6 this is true for x and y below 4, and pixels 4 and
              // 5 fall in padding.
              const bool covered = x < s.Width / 4u * 4 && y < s.Height / 4u * 4;
              // Converted to unsigned because plain char may be signed, and 0xF8 would then
              // compare as negative.
              const std::uint8_t red = pixel[0], alpha = pixel[3];
              if (covered) {
                // Full five-bit red may be widened to 248 or 255 depending on the reader, so red
                // gets a range while the other channels must be exact.
                EXPECT_TRUE(red >= 0xF8 && pixel[1] == 0 && pixel[2] == 0 &&
                            alpha == (f.Format == FormatDXT1 ? 0xFF : 0x80))
                    << "a block pixel at " << x << "," << y;
              } else {
                EXPECT_EQ(pixel, std::string(4, '\0')) << "a padding pixel at " << x << "," << y;
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
