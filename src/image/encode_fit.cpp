#include "image/encode_fit.h"

#include <squish.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/bytes.h"
#include "image/encode_steps.h"
#include "image/palette.h"

// stb_dxt's fit, built here alone and private to this file.
#define STB_DXT_STATIC
#define STB_DXT_IMPLEMENTATION
#include <stb_dxt.h>

namespace image {
namespace {

// libsquish's fit of the block as it was laid onto libsquish's scale.
void SquishColoursOf(const TBlockSource& block, const TSquishBlock& squishBlock, bool dxt1, int fit,
                     std::uint8_t* colourBlock) {
  std::uint8_t out[16];
  squish::CompressMasked(squishBlock.Rgba.data(), block.Mask, out,
                         (dxt1 ? squish::kDxt1 : squish::kDxt3) | fit);
  std::memcpy(colourBlock, dxt1 ? out : out + 8, 8);
  RefitIndices(colourBlock, block, dxt1, dxt1 ? squishBlock.Transparent : 0);
}

void StbColoursOf(const TBlockSource& block, const TSquishBlock& squishBlock, bool dxt1,
                  std::uint8_t* colourBlock) {
  // stb_dxt reads the pixels as 32-bit words too: words they are.
  std::uint32_t words[16];
  std::memcpy(words, squishBlock.Rgba.data(), sizeof words);
  stb_compress_dxt_block(colourBlock, reinterpret_cast<const unsigned char*>(words), 0,
                         STB_DXT_HIGHQUAL);
  RefitIndices(colourBlock, block, dxt1, 0);
}

// The nearest code of `bits` bits to a value on this tool's scale, which widens by shifting.
int CodeNear(double value, int bits) {
  const long code = std::lround(value / (1 << (8 - bits)));
  return static_cast<int>(std::clamp<long>(code, 0, (1 << bits) - 1));
}

// One least-squares step (RefineEndpoints).
void RefineOnce(std::uint8_t* colourBlock, const TBlockSource& block, bool dxt1) {
  const std::uint16_t c0 = base::GetLe16(colourBlock), c1 = base::GetLe16(colourBlock + 2);
  const bool threeColours = dxt1 && c0 <= c1;
  const std::uint32_t indices = base::GetLe32(colourBlock + 4);
  // Each pixel's entry is w e0 + (1 - w) e1, w by its index; the normal equations of the two
  // endpoints, each channel apart (R, G, B) with one matrix.
  double ww = 0, wv = 0, vv = 0, wx[3] = {}, vx[3] = {};
  for (int k = 0; k < 16; ++k) {
    const int i = indices >> (2 * k) & 3;
    const double w = i == 0 ? 1 : i == 1 ? 0 : threeColours ? 0.5 : i == 2 ? 2.0 / 3 : 1.0 / 3;
    const double v = 1 - w;
    ww += w * w, wv += w * v, vv += v * v;
    const TColor p = block.Pixels[k];
    const double x[3] = {static_cast<double>(p.R), static_cast<double>(p.G),
                         static_cast<double>(p.B)};
    for (int c = 0; c < 3; ++c) wx[c] += w * x[c], vx[c] += v * x[c];
  }
  const double det = ww * vv - wv * wv;
  if (det < 1e-9) return;  // every pixel on one entry: the endpoints are not determined
  const int bits[3] = {5, 6, 5}, at[3] = {11, 5, 0};
  unsigned e0 = 0, e1 = 0;
  for (int c = 0; c < 3; ++c) {
    e0 |= static_cast<unsigned>(CodeNear((vv * wx[c] - wv * vx[c]) / det, bits[c])) << at[c];
    e1 |= static_cast<unsigned>(CodeNear((ww * vx[c] - wv * wx[c]) / det, bits[c])) << at[c];
  }
  // DXT1's four colours need c0 > c1; the refit below chooses every index afresh.
  if (dxt1 && !threeColours && e0 < e1) std::swap(e0, e1);
  base::PutLe16(colourBlock, static_cast<std::uint16_t>(e0));
  base::PutLe16(colourBlock + 2, static_cast<std::uint16_t>(e1));
  RefitIndices(colourBlock, block, dxt1, 0);
}

}  // namespace

// libsquish and stb_dxt choose the colours and indices on their own scale; this tool decodes them
// on another.
void RefitIndices(std::uint8_t* colourBlock, const TBlockSource& block, bool dxt1,
                  std::uint32_t transparent) {
  // The palette as this tool's decoder builds it. In the three-colour mode the last entry is
  // transparent, and only pixels libsquish made transparent may take it.
  const TPalette palette =
      PaletteOf(base::GetLe16(colourBlock), base::GetLe16(colourBlock + 2), dxt1);
  const TNearestEntries among = NearestEntries(palette, block.Pixels);

  // Pixels whose index stays libsquish's: outside the raster, or transparent (libsquish chose 3).
  const std::uint32_t fixed =
      (block.Mask == 0xFFFF ? 0 : Spread(~static_cast<std::uint32_t>(block.Mask) & 0xFFFF)) |
      transparent;
  // Pixel k's index lies at bits 2k to 2k + 1 of the four index bytes: libsquish's where it is
  // among the nearest (mostly so), else the first of the nearest. All 16 at once, with one bit
  // per pixel at bit 2k of each mask.
  constexpr std::uint32_t Low = 0x55555555;
  const std::uint32_t given = base::GetLe32(colourBlock + 4);
  const std::uint32_t ownLow = given & Low, ownHigh = given >> 1 & Low;
  const std::uint32_t keep = fixed | (~ownLow & ~ownHigh & among[0]) |
                             (ownLow & ~ownHigh & among[1]) | (~ownLow & ownHigh & among[2]) |
                             (ownLow & ownHigh & among[3]);
  const std::uint32_t first1 = among[1] & ~among[0];
  const std::uint32_t first2 = among[2] & ~among[0] & ~among[1];
  const std::uint32_t first3 = Low & ~among[0] & ~among[1] & ~among[2];
  const std::uint32_t first = (first1 | first3) | (first2 | first3) << 1;
  const std::uint32_t keepBoth = keep | keep << 1;
  const std::uint32_t chosen = (given & keepBoth) | (first & ~keepBoth);
  base::PutLe32(colourBlock + 4, chosen);
}

std::uint32_t ColourError(const std::uint8_t* colourBlock, const TBlockSource& block, bool dxt1) {
  const TPalette palette =
      PaletteOf(base::GetLe16(colourBlock), base::GetLe16(colourBlock + 2), dxt1);
  const std::uint32_t indices = base::GetLe32(colourBlock + 4);
  std::uint32_t error = 0;
  for (int k = 0; k < 16; ++k) {
    const TColor p = block.Pixels[k];
    if ((block.Mask >> k & 1) == 0 || (dxt1 && p.A < Dxt1TransparentBelow)) continue;
    const TColor e = ColourOf(palette.Entries[indices >> (2 * k) & 3]);
    const int db = e.B - p.B, dg = e.G - p.G, dr = e.R - p.R;
    error += static_cast<std::uint32_t>(db * db + dg * dg + dr * dr);
  }
  return error;
}

void SquishColours(const TBlockSource& block, bool dxt1, int fit, std::uint8_t* colourBlock) {
  SquishColoursOf(block, ToSquish(block.Pixels), dxt1, fit, colourBlock);
}

void StbColours(const TBlockSource& block, bool dxt1, std::uint8_t* colourBlock) {
  StbColoursOf(block, ToSquish(block.Pixels), dxt1, colourBlock);
}

std::uint32_t RefineEndpoints(std::uint8_t* colourBlock, const TBlockSource& block, bool dxt1,
                              int rounds) {
  std::uint32_t error = ColourError(colourBlock, block, dxt1);
  for (int round = 0; round < rounds && error > 0; ++round) {
    std::uint8_t trial[8];
    std::memcpy(trial, colourBlock, 8);
    RefineOnce(trial, block, dxt1);
    const std::uint32_t trialError = ColourError(trial, block, dxt1);
    if (trialError >= error) break;
    std::memcpy(colourBlock, trial, 8);
    error = trialError;
  }
  return error;
}

void DefaultColours(const TBlockSource& block, bool dxt1, std::uint8_t* colourBlock) {
  const TSquishBlock squishBlock = ToSquish(block.Pixels);
  // stb_dxt knows neither masks nor the three-colour mode.
  if (block.Mask != 0xFFFF || (dxt1 && squishBlock.Transparent != 0)) {
    SquishColoursOf(block, squishBlock, dxt1, squish::kColourClusterFit, colourBlock);
    return;
  }
  StbColoursOf(block, squishBlock, dxt1, colourBlock);
  const std::uint32_t error = RefineEndpoints(colourBlock, block, dxt1, 2);
  if (error <= 16 * DefaultClusterBoundPerPixel) return;
  std::uint8_t cluster[8];
  SquishColoursOf(block, squishBlock, dxt1, squish::kColourClusterFit, cluster);
  if (ColourError(cluster, block, dxt1) < error) std::memcpy(colourBlock, cluster, 8);
}

}  // namespace image
