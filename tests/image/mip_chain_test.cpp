// The chain rule: which unpacked sizes are a top level followed by its mip levels.

#include "image/mip_chain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/blocks.h"
#include "support/capture_error.h"

namespace {

using image::TChainEnd;
using testing_support::FormatDXT1;
using testing_support::FormatDXT5;

// The sizes are worked out by hand here, level by level, not by the rule under test.
TEST(FindMipChainTest, FindsExactlyTheSizesOfEitherEnd) {
  const struct {
    const char* label;
    std::uint16_t Format, Width, Height;
    std::uint64_t Unpacked;
    std::size_t Levels;  // 1: no chain
    TChainEnd End;
  } cases[] = {
      // 32768 of top level; 8192 + 2048 + 512 + 128 + 32 + 8 for 128x128 to 4x4, then 8 + 8.
      {"256x256 DXT1 to 1x1", FormatDXT1, 256, 256, 32768 + 10936, 9, TChainEnd::OnePixel},
      {"256x256 DXT1 to 4x4", FormatDXT1, 256, 256, 32768 + 10920, 7, TChainEnd::FourPixels},
      {"256x256 DXT1, one byte more", FormatDXT1, 256, 256, 32768 + 10937, 1, TChainEnd::OnePixel},
      {"256x256 DXT1, one byte less", FormatDXT1, 256, 256, 32768 + 10935, 1, TChainEnd::OnePixel},
      {"256x256 DXT1, one level short of 4x4", FormatDXT1, 256, 256, 32768 + 10912, 1,
       TChainEnd::OnePixel},
      {"256x256 DXT1, to 2x2", FormatDXT1, 256, 256, 32768 + 10928, 1, TChainEnd::OnePixel},
      // A 512x512 DXT1 to 4x4: 32768 + 8192 + 2048 + 512 + 128 + 32 + 8 past the top level.
      {"512x512 DXT1 to 4x4", FormatDXT1, 512, 512, 131072 + 43688, 8, TChainEnd::FourPixels},
      // 128x32 2048, 64x16 512, 32x8 128, 16x4 32, then 8x2 16 and 4x1, 2x1, 1x1 8 each.
      {"256x64 DXT1 to 1x1", FormatDXT1, 256, 64, 8192 + 2760, 9, TChainEnd::OnePixel},
      {"256x64 DXT1 to 16x4", FormatDXT1, 256, 64, 8192 + 2720, 5, TChainEnd::FourPixels},
      // 16 bytes a block: 16x16 256, 8x8 64, 4x4 16, 2x2 16, 1x1 16.
      {"32x32 DXT5 to 1x1", FormatDXT5, 32, 32, 1024 + 368, 6, TChainEnd::OnePixel},
      {"32x32 DXT5 to 4x4", FormatDXT5, 32, 32, 1024 + 336, 4, TChainEnd::FourPixels},
      {"4x4 DXT5 to 1x1", FormatDXT5, 4, 4, 16 + 32, 3, TChainEnd::OnePixel},
      // Sides no power of two: 5x3 (2 x 1 blocks), 2x1 and 1x1; the top level's 2 x 1 blocks.
      {"10x6 DXT5 to 1x1", FormatDXT5, 10, 6, 32 + 64, 4, TChainEnd::OnePixel},
      {"the top level alone", FormatDXT5, 32, 32, 1024, 1, TChainEnd::OnePixel},
      {"bytes that are no chain", FormatDXT5, 8, 8, 64 + 40, 1, TChainEnd::OnePixel},
      {"a format without blocks", 0x206, 32, 32, 1024 + 368, 1, TChainEnd::OnePixel},
      {"a side of 0", FormatDXT1, 0, 4, 8, 1, TChainEnd::OnePixel},
      // A side below 4: the top level holds no whole block, so its one block is no 1x1 level.
      {"2x2 DXT1, one block", FormatDXT1, 2, 2, 8, 1, TChainEnd::OnePixel},
      {"2x1 DXT5, one block", FormatDXT5, 2, 1, 16, 1, TChainEnd::OnePixel},
      {"3x3 DXT1, one block", FormatDXT1, 3, 3, 8, 1, TChainEnd::OnePixel},
      {"1x2 DXT5, one block", FormatDXT5, 1, 2, 16, 1, TChainEnd::OnePixel},
      {"8x2 DXT1, 4x1 and 2x1 and 1x1", FormatDXT1, 8, 2, 24, 1, TChainEnd::OnePixel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const image::TMipChain chain = image::FindMipChain(c.Format, c.Width, c.Height, c.Unpacked);
    EXPECT_EQ(chain.Levels, c.Levels);
    EXPECT_EQ(chain.Found(), c.Levels > 1);
    if (chain.Found()) {
      EXPECT_EQ(chain.End, c.End);
    }
  }
}

TEST(ChainLevelsTest, LaysTheLevelsOutOneAfterTheOther) {
  const std::vector<image::TMipLevel> levels =
      image::ChainLevels(FormatDXT1, 256, 64, TChainEnd::OnePixel);
  const struct {
    std::uint16_t Width, Height;
    std::size_t Bytes;
  } expected[] = {{256, 64, 8192}, {128, 32, 2048}, {64, 16, 512}, {32, 8, 128}, {16, 4, 32},
                  {8, 2, 16},      {4, 1, 8},       {2, 1, 8},     {1, 1, 8}};
  ASSERT_EQ(levels.size(), std::size(expected));
  std::size_t offset = 0;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(levels[k].Width, expected[k].Width);
    EXPECT_EQ(levels[k].Height, expected[k].Height);
    EXPECT_EQ(levels[k].Bytes, expected[k].Bytes);
    EXPECT_EQ(levels[k].Offset, offset);
    offset += expected[k].Bytes;
  }
  EXPECT_EQ(image::ChainLevels(FormatDXT5, 256, 64, TChainEnd::FourPixels).size(), 5u);
  const testing_support::RaisedError e =
      testing_support::CaptureError([] { image::ChainLevels(0x206, 8, 8, TChainEnd::OnePixel); });
  EXPECT_EQ(e.Message, "Unsupported format(206)");
}

}  // namespace
