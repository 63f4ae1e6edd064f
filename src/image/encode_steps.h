#pragma once

// The encoder's inner steps for one block, each in a portable and an SSE2 form that give the same
// results: private to image/ and its tests.

#include <array>
#include <cstdint>

#include "image/dxt.h"

// SSE2 is part of every x86-64 processor, so no check at run time is needed.
#if defined(__SSE2__)
#define MORVEX_SSE2_STEPS 1
#else
#define MORVEX_SSE2_STEPS 0
#endif

namespace image {

// A block's 16 pixels as libsquish takes them: R, G, B, A, each colour channel laid from this
// tool's scale onto libsquish's (31 shifted, 248, and 63 shifted, 252, become 255), and the
// pixels DXT1 makes transparent, alpha below 128: bit 2k for pixel k.
struct TSquishBlock {
  std::array<std::uint8_t, 64> Rgba;
  std::uint32_t Transparent;
};
TSquishBlock ToSquishPortable(const std::array<TColor, 16>& pixels);
#if MORVEX_SSE2_STEPS
TSquishBlock ToSquishSse2(const std::array<TColor, 16>& pixels);
#endif

// A block's palette as this tool decodes it: four colours, each B, G, R. In DXT1's three-colour
// mode the fourth is transparent and never the nearest.
struct TRefitPalette {
  int Colours[4][3];
  bool ThreeColours;
};

// For each palette entry, the pixels (bit 2k for pixel k, where the block's indices hold pixel
// k's) to which it lies nearest, by the sum of squared differences of B, G and R; ties set the
// bit of every nearest entry.
using TNearestEntries = std::array<std::uint32_t, 4>;
TNearestEntries NearestEntriesPortable(const TRefitPalette& palette,
                                       const std::array<TColor, 16>& pixels);
#if MORVEX_SSE2_STEPS
TNearestEntries NearestEntriesSse2(const TRefitPalette& palette,
                                   const std::array<TColor, 16>& pixels);
#endif

}  // namespace image
