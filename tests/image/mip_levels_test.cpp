// The levels of a chain made anew: each the alpha-weighted halving of the one above, against a
// reference worked out here in floating point, and encoded as EncodeBlocks encodes a level.

#include "image/mip_levels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/blocks.h"

namespace {

using image::TColor;
using image::TRaster;
using testing_support::FormatDXT1;
using testing_support::FormatDXT5;

// Random colours, a quarter of the pixels transparent and the others of any alpha.
TRaster RandomPicture(std::uint16_t width, std::uint16_t height, unsigned seed) {
  TRaster raster(width, height, width, height);
  std::mt19937 random(seed);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const auto v = static_cast<std::uint32_t>(random());
      const std::uint8_t alpha = (v >> 24) % 4 == 0 ? 0 : static_cast<std::uint8_t>(random());
      raster.Row(y)[x] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                          static_cast<std::uint8_t>(v >> 16), alpha};
    }
  }
  return raster;
}

std::uint8_t Rounded(double v) { return static_cast<std::uint8_t>(std::floor(v + 0.5)); }

// The alpha-weighted mean of the pixels of `level` at (x, y) with weights `w` (x, y, weight).
TColor WeightedMean(const TRaster& level, const std::vector<std::array<double, 3>>& taps) {
  double alpha = 0, weights = 0, sums[3] = {}, plain[3] = {};
  for (const auto& [x, y, w] : taps) {
    const TColor c = level.Row(static_cast<std::size_t>(y))[static_cast<std::size_t>(x)];
    const std::uint8_t channels[3] = {c.B, c.G, c.R};
    for (int k = 0; k < 3; ++k) {
      sums[k] += w * c.A * channels[k];
      plain[k] += w * channels[k];
    }
    alpha += w * c.A;
    weights += w;
  }
  TColor mean;
  std::uint8_t* out[3] = {&mean.B, &mean.G, &mean.R};
  for (int k = 0; k < 3; ++k) *out[k] = Rounded(alpha > 0 ? sums[k] / alpha : plain[k] / weights);
  mean.A = Rounded(alpha / weights);
  return mean;
}

std::string Text(TColor c) {
  return std::to_string(c.B) + "," + std::to_string(c.G) + "," + std::to_string(c.R) + "," +
         std::to_string(c.A);
}

TEST(NextMipLevelTest, EachPixelIsTheAlphaWeightedMeanOfTheFourAboveIt) {
  const struct { std::uint16_t Width, Height; } sizes[] = {{16, 8}, {2, 2}, {1, 8}, {8, 1}, {2, 1}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.Width) + "x" + std::to_string(size.Height));
    const TRaster level = RandomPicture(size.Width, size.Height, size.Width * 31u + size.Height);
    const TRaster next = image::NextMipLevel(level);
    ASSERT_EQ(next.Width(), std::max(1, size.Width / 2));
    ASSERT_EQ(next.Height(), std::max(1, size.Height / 2));
    for (std::size_t y = 0; y < next.Height(); ++y) {
      for (std::size_t x = 0; x < next.Width(); ++x) {
        // A side of 1 takes its one pixel twice.
        const double x0 = level.Width() > 1 ? 2.0 * x : 0, x1 = level.Width() > 1 ? x0 + 1 : 0;
        const double y0 = level.Height() > 1 ? 2.0 * y : 0, y1 = level.Height() > 1 ? y0 + 1 : 0;
        const TColor want =
            WeightedMean(level, {{x0, y0, 1}, {x1, y0, 1}, {x0, y1, 1}, {x1, y1, 1}});
        EXPECT_EQ(Text(next.Row(y)[x]), Text(want)) << "at " << x << "," << y;
      }
    }
  }
}

// A transparent pixel's colour, however bright, adds nothing to its visible neighbours'; four
// transparent pixels keep their plain mean.
TEST(NextMipLevelTest, TheColoursOfTransparentPixelsDoNotBleed) {
  TRaster level(4, 2, 4, 2);
  const TColor magenta{255, 0, 255, 0}, blue{200, 10, 20, 255}, faint{100, 50, 0, 1};
  const TColor pixels[2][4] = {{magenta, blue, magenta, magenta}, {blue, faint, magenta, magenta}};
  for (std::size_t y = 0; y < 2; ++y) {
    for (std::size_t x = 0; x < 4; ++x) level.Row(y)[x] = pixels[y][x];
  }
  const TRaster next = image::NextMipLevel(level);
  // (2 * 200 * 255 + 100) / 511, (2 * 10 * 255 + 50) / 511, (2 * 20 * 255) / 511.
  EXPECT_EQ(Text(next.Row(0)[0]), "200,10,20,128");
  EXPECT_EQ(Text(next.Row(0)[1]), "255,0,255,0");
}

// An odd side: each pixel of the next level covers 2.5 pixels of this one, the middle one half.
TEST(NextMipLevelTest, AnOddSideWeighsEachPixelByWhatItCovers) {
  const TRaster level = RandomPicture(5, 3, 7);
  const TRaster next = image::NextMipLevel(level);
  ASSERT_EQ(next.Width(), 2);
  ASSERT_EQ(next.Height(), 1);
  for (std::size_t x = 0; x < 2; ++x) {
    std::vector<std::array<double, 3>> taps;
    for (double y = 0; y < 3; ++y) {
      for (double k = 0; k < 3; ++k)
        taps.push_back({2 * x + k, y, k == (x == 0 ? 2 : 0) ? 0.5 : 1});
    }
    const TColor want = WeightedMean(level, taps), got = next.Row(0)[x];
    SCOPED_TRACE(Text(got) + " against " + Text(want));
    EXPECT_LE(std::abs(got.B - want.B), 1);
    EXPECT_LE(std::abs(got.G - want.G), 1);
    EXPECT_LE(std::abs(got.R - want.R), 1);
    EXPECT_LE(std::abs(got.A - want.A), 1);
  }
}

// Each level is the halving of the one above it, encoded in the padded grid: the small levels of
// 2x2 and 1x1 pixels are one block each.
TEST(EncodeMipLevelsTest, EncodesEachHalvingInThePaddedGrid) {
  for (const std::uint16_t format : {FormatDXT1, FormatDXT5}) {
    SCOPED_TRACE(format);
    const TRaster top = RandomPicture(16, 8, 3);
    const std::vector<image::TMipLevel> levels =
        image::ChainLevels(format, 16, 8, image::TChainEnd::OnePixel);
    const std::vector<std::uint8_t> bytes = image::EncodeMipLevels(top, format, levels, {});
    std::vector<std::uint8_t> want;
    image::TEncodeOptions padded;
    padded.Grid = image::TBlockGrid::Padded;
    TRaster level = image::NextMipLevel(top);
    for (std::size_t k = 1; k < levels.size(); ++k) {
      const image::TEncodedBlocks blocks = image::EncodeBlocks(level, format, padded);
      ASSERT_EQ(blocks.Bytes.size(), levels[k].Bytes);
      want.insert(want.end(), blocks.Bytes.begin(), blocks.Bytes.end());
      level = image::NextMipLevel(level);
    }
    EXPECT_TRUE(bytes == want);
    EXPECT_EQ(levels.size(), 5u);  // 16x8, 8x4, 4x2, 2x1, 1x1
  }
}

}  // namespace
