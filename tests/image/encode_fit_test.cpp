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
        image::DefaultColours(block, dxt1, chosen);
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

}  // namespace
