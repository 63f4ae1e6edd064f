#include "image/encode_fit.h"

#include <gtest/gtest.h>
#include <squish.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/dxt.h"
#include "image/encode.h"
#include "image/raster.h"
#include "support/blocks.h"

namespace {

using image::ColourError;
using image::TBlockSource;
using image::TColor;

// Blocks of the kinds the default meets: smooth gradients of a repainting (whole and opaque),
// noise, and a few of each partly covered or, for DXT1, with transparent pixels.
std::vector<TBlockSource> Blocks(std::uint32_t seed, bool noise) {
  std::mt19937 rng(seed);
  std::vector<TBlockSource> blocks;
  for (int n = 0; n < 3000; ++n) {
    TBlockSource block;
    block.Mask = 0xFFFF;
    // A gradient across the block: two colours and a slight curve, as blurred pictures have.
    const double from[3] = {double(rng() % 256), double(rng() % 256), double(rng() % 256)};
    const double step[3] = {double(rng() % 41) - 20, double(rng() % 41) - 20,
                            double(rng() % 41) - 20};
    for (int k = 0; k < 16; ++k) {
      const double t = (k % 4) + 0.7 * (k / 4) + 0.05 * (k % 4) * (k / 4);
      std::uint8_t c[3];
      for (int ch = 0; ch < 3; ++ch) {
        const double v = noise ? double(rng() % 256) : from[ch] + step[ch] * t / 3;
        c[ch] = static_cast<std::uint8_t>(std::lround(std::min(255.0, std::max(0.0, v))));
      }
      block.Pixels[k] = {c[0], c[1], c[2], 255};
    }
    if (n % 50 == 7) block.Mask = 0x0777;  // three by three covered
    if (n % 50 == 9) block.Pixels[rng() % 16].A = std::uint8_t(rng() % 128);  // DXT1: clear
    blocks.push_back(block);
  }
  return blocks;
}

TEST(DefaultColoursTest, IsNeverWorseThanTheFitsItWeighs) {
  // Whole, opaque blocks: at most stb_dxt's error, refitted, at most the refined error, and where
  // that lies above the bound at most the cluster fit's. The least-squares steps lower the error
  // of the gradients by a few hundredths. Any other block is the cluster fit's, byte for byte.
  for (const bool dxt1 : {true, false}) {
    for (const bool noise : {false, true}) {
      SCOPED_TRACE(std::string(dxt1 ? "DXT1" : "DXT5") + (noise ? ", noise" : ", gradients"));
      double stbTotal = 0, refinedTotal = 0;
      for (const TBlockSource& block : Blocks(dxt1 ? 3 : 4, noise)) {
        std::uint8_t chosen[8], stb[8], refined[8], cluster[8];
        image::DefaultColours(block, dxt1, false, chosen);
        image::SquishColours(block, dxt1, squish::kColourClusterFit, cluster);
        bool clear = false;
        for (const TColor& p : block.Pixels) clear = clear || (dxt1 && p.A < 128);
        if (block.Mask != 0xFFFF || clear) {
          EXPECT_EQ(std::memcmp(chosen, cluster, 8), 0);
          continue;
        }
        image::StbColours(block, dxt1, stb);
        std::memcpy(refined, stb, 8);
        const std::uint32_t refinedError = image::RefineEndpoints(refined, block, dxt1, 2);
        ASSERT_EQ(refinedError, ColourError(refined, block, dxt1));
        ASSERT_LE(refinedError, ColourError(stb, block, dxt1));
        const std::uint32_t chosenError = ColourError(chosen, block, dxt1);
        ASSERT_LE(chosenError, refinedError);
        if (refinedError > 16 * image::DefaultClusterBoundPerPixel) {
          ASSERT_LE(chosenError, ColourError(cluster, block, dxt1));
        } else {
          ASSERT_EQ(std::memcmp(chosen, refined, 8), 0);
        }
        stbTotal += ColourError(stb, block, dxt1);
        refinedTotal += refinedError;
      }
      if (!noise) {
        EXPECT_LT(refinedTotal, 0.98 * stbTotal);  // 0.965 when it was written
      }
    }
  }
}

TEST(DefaultColoursTest, WeighsBothFitsForABlockOfFourColours) {
  // Four colours that no palette holds, where the cluster fit's search is short: the nearer of
  // the two fits, whatever the error, from DefaultColours and through EncodeBlocks alike, whole
  // blocks and DXT5's colour half.
  constexpr std::size_t count = 500;
  std::mt19937 rng(9);
  image::TRaster picture(4, 4 * count, 4, 4 * count);
  std::vector<TBlockSource> blocks(count);
  for (std::size_t n = 0; n < count; ++n) {
    TColor four[4];
    if (n % 2 == 0) {
      for (TColor& c : four) {
        c = {std::uint8_t(rng() % 256), std::uint8_t(rng() % 256), std::uint8_t(rng() % 256), 255};
      }
    } else {
      // A palette with one colour a few levels off, as a decoded texture edited a little has:
      // both fits come out below the bound.
      const std::uint8_t dxt1Block[8] = {std::uint8_t(rng()),
                                         std::uint8_t(rng()),
                                         std::uint8_t(rng()),
                                         std::uint8_t(rng()),
                                         0xE4,
                                         0,
                                         0,
                                         0};
      TColor decoded[16];
      std::uint8_t dxt5Block[16] = {255, 255};
      std::memcpy(dxt5Block + 8, dxt1Block, 8);
      image::DecodeDXT5Block(dxt5Block, decoded, 4, false);
      for (int i = 0; i < 4; ++i) four[i] = decoded[i];
      TColor& off = four[rng() % 4];
      off.G = static_cast<std::uint8_t>(off.G < 128 ? off.G + 3 : off.G - 3);
    }
    blocks[n].Mask = 0xFFFF;
    for (int k = 0; k < 16; ++k) {
      blocks[n].Pixels[k] = four[k % 4];
      picture.Row(4 * n + k / 4)[k % 4] = four[k % 4];
    }
  }
  for (const bool dxt1 : {true, false}) {
    SCOPED_TRACE(dxt1 ? "DXT1" : "DXT5");
    const std::uint16_t format = dxt1 ? testing_support::FormatDXT1 : testing_support::FormatDXT5;
    const std::vector<std::uint8_t> encoded = image::EncodeBlocks(picture, format, {}).Bytes;
    // Over black blocks of the same alphas, DXT5's colour half alone is fitted.
    image::TRaster black(4, 4 * count, 4, 4 * count);
    for (std::size_t y = 0; y < 4 * count; ++y) {
      for (std::size_t x = 0; x < 4; ++x) black.Row(y)[x] = {0, 0, 0, 255};
    }
    const std::vector<std::uint8_t> old = image::EncodeBlocks(black, format, {}).Bytes;
    const std::vector<std::uint8_t> over =
        image::EncodeBlocks(picture, format, {}, old.data(), old.size()).Bytes;
    std::size_t clusterNearer = 0, stbNearer = 0;
    for (std::size_t n = 0; n < count; ++n) {
      std::uint8_t chosen[8], cluster[8], stb[8];
      image::DefaultColours(blocks[n], dxt1, true, chosen);
      image::SquishColours(blocks[n], dxt1, squish::kColourClusterFit, cluster);
      image::StbColours(blocks[n], dxt1, stb);
      const std::uint32_t stbError = image::RefineEndpoints(stb, blocks[n], dxt1, 2);
      const std::uint32_t clusterError = ColourError(cluster, blocks[n], dxt1);
      ASSERT_EQ(ColourError(chosen, blocks[n], dxt1), std::min(stbError, clusterError)) << n;
      clusterNearer += clusterError < stbError;
      stbNearer += stbError < clusterError;
      const std::size_t at = n * (dxt1 ? 8 : 16) + (dxt1 ? 0 : 8);
      ASSERT_EQ(std::memcmp(&encoded[at], chosen, 8), 0) << n;
      ASSERT_EQ(std::memcmp(&over[at], chosen, 8), 0) << n;
    }
    // Each fit is the nearer for some of them.
    EXPECT_GT(clusterNearer, 0u);
    EXPECT_GT(stbNearer, 0u);
  }
}

}  // namespace
