#pragma once

// The refit's inner step in its portable and its SSE2 form: private to image/ and its tests.

#include <array>
#include <cstdint>

#include "image/dxt.h"

// SSE2 is part of every x86-64 processor, so no check at run time is needed.
#if defined(__SSE2__)
#define MORVEX_SSE2_NEAREST 1
#else
#define MORVEX_SSE2_NEAREST 0
#endif

namespace image {

// A block's palette as this tool decodes it: four colours, each B, G, R. In DXT1's three-colour
// mode the fourth is transparent and never the nearest.
struct TRefitPalette {
  int Colours[4][3];
  bool ThreeColours;
};

// For each palette entry, the pixels (bit k for pixel k) to which it lies nearest, by the sum of
// squared differences of B, G and R; ties set the bit of every nearest entry.
using TNearestEntries = std::array<std::uint32_t, 4>;
TNearestEntries NearestEntriesPortable(const TRefitPalette& palette,
                                       const std::array<TColor, 16>& pixels);
#if MORVEX_SSE2_NEAREST
TNearestEntries NearestEntriesSse2(const TRefitPalette& palette,
                                   const std::array<TColor, 16>& pixels);
#endif

}  // namespace image
