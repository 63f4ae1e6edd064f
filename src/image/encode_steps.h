#pragma once

// The encoder's inner steps for one block, each in a portable form (encode_steps.cpp) and an SSE2
// form (encode_steps_x86.cpp) that give the same results, and at the end the form this build
// uses of each: private to image/ and its tests.

#include <array>
#include <cstdint>

#include "image/dxt.h"
#include "image/palette.h"

// SSE2 is part of every x86-64 processor, so no check at run time is needed.
#if defined(__SSE2__)
#define MORVEX_SSE2_STEPS 1
#else
#define MORVEX_SSE2_STEPS 0
#endif

namespace image {

constexpr std::uint8_t Dxt1TransparentBelow = 128;  // libsquish's own threshold, checked by a test

// Bit k of the low 16 bits moved to bit 2k.
constexpr std::uint32_t Spread(std::uint32_t bits) {
  bits = (bits | bits << 8) & 0x00FF00FF;
  bits = (bits | bits << 4) & 0x0F0F0F0F;
  bits = (bits | bits << 2) & 0x33333333;
  return (bits | bits << 1) & 0x55555555;
}
static_assert(Spread(0xFFFF) == 0x55555555 && Spread(0x8001) == 0x40000001, "bit k to bit 2k");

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

// For each palette entry, the pixels (bit 2k for pixel k, where the block's indices hold pixel
// k's) to which it lies nearest, by the sum of squared differences of B, G and R; ties set the
// bit of every nearest entry. In three-colour mode entry 3 is nearest to none.
using TNearestEntries = std::array<std::uint32_t, 4>;
TNearestEntries NearestEntriesPortable(const TPalette& palette,
                                       const std::array<TColor, 16>& pixels);
#if MORVEX_SSE2_STEPS
TNearestEntries NearestEntriesSse2(const TPalette& palette, const std::array<TColor, 16>& pixels);
#endif

// The forms EncodeBlocks uses, chosen here alone: SSE2 wherever the compiler targets it.
#if MORVEX_SSE2_STEPS
inline TSquishBlock ToSquish(const std::array<TColor, 16>& pixels) { return ToSquishSse2(pixels); }
inline TNearestEntries NearestEntries(const TPalette& palette,
                                      const std::array<TColor, 16>& pixels) {
  return NearestEntriesSse2(palette, pixels);
}
#else
inline TSquishBlock ToSquish(const std::array<TColor, 16>& pixels) {
  return ToSquishPortable(pixels);
}
inline TNearestEntries NearestEntries(const TPalette& palette,
                                      const std::array<TColor, 16>& pixels) {
  return NearestEntriesPortable(palette, pixels);
}
#endif

}  // namespace image
