#pragma once

// The palette of a colour block, defined once: the portable decoders (dxt.cpp) build their tables
// from it and the encoder's refit (encode.cpp) its choice of indices; the SSSE3 decoders
// (dxt_x86.cpp) build the same colours eight blocks at a time, which a test holds to this one.
// Private to image/ and its tests.

#include <cstdint>

#include "image/dxt.h"

namespace image {

// A pixel as one 32-bit word whose bytes lie in memory as B, G, R, A (a TColor) on either byte
// order, so that a decoded texel is one table lookup and one store.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr int ShiftB = 24, ShiftG = 16, ShiftR = 8, ShiftA = 0;
#else
constexpr int ShiftB = 0, ShiftG = 8, ShiftR = 16, ShiftA = 24;
#endif
constexpr std::uint32_t AlphaMask = 0xFFu << ShiftA;

constexpr std::uint32_t Word(unsigned b, unsigned g, unsigned r, unsigned a) {
  return (b << ShiftB) | (g << ShiftG) | (r << ShiftR) | (a << ShiftA);
}

// The pixel of a word.
constexpr TColor ColourOf(std::uint32_t word) {
  return {static_cast<std::uint8_t>(word >> ShiftB), static_cast<std::uint8_t>(word >> ShiftG),
          static_cast<std::uint8_t>(word >> ShiftR), static_cast<std::uint8_t>(word >> ShiftA)};
}

struct TPalette {
  // By index, as words: alpha 255 but for entry 3 in three-colour mode. Words, not TColors: as
  // bytes the palette was built in memory, and the one-block decoders ran at half their speed.
  std::uint32_t Entries[4];
  // DXT1's three-colour mode: entry 3 is black with alpha 0, the colour of no opaque pixel.
  bool ThreeColours;
};

namespace palette_detail {

struct TChannels {
  unsigned B, G, R;
};

// 5:6:5 widened by shifting alone: 31 becomes 248 and 63 becomes 252, the low bits stay 0.
constexpr TChannels Widened(std::uint16_t value) {
  return {(value & 0x1Fu) << 3, ((value >> 5) & 0x3Fu) << 2, ((value >> 11) & 0x1Fu) << 3};
}

constexpr std::uint32_t Opaque(const TChannels& c) { return Word(c.B, c.G, c.R, 255); }

// wa parts of a and wb parts of b, each channel apart, rounded down; opaque.
constexpr std::uint32_t Mix(const TChannels& a, const TChannels& b, unsigned wa, unsigned wb) {
  const unsigned d = wa + wb;
  return Word((wa * a.B + wb * b.B) / d, (wa * a.G + wb * b.G) / d, (wa * a.R + wb * b.R) / d, 255);
}

}  // namespace palette_detail

// The four colours of the 5:6:5 endpoints c0 and c1 as this tool decodes them: each endpoint
// widened by shifting, entries 2 and 3 a third and two thirds of the way from c0 to c1 in integer
// division, each channel apart. With `threeColoursAllowed` (DXT1; DXT5's colours never) and
// c0 <= c1, three-colour mode: entry 2 half-way, entry 3 black with alpha 0.
constexpr TPalette PaletteOf(std::uint16_t c0, std::uint16_t c1, bool threeColoursAllowed) {
  using palette_detail::Mix;
  using palette_detail::Opaque;
  const palette_detail::TChannels e0 = palette_detail::Widened(c0);
  const palette_detail::TChannels e1 = palette_detail::Widened(c1);
  if (threeColoursAllowed && c0 <= c1) {
    return {{Opaque(e0), Opaque(e1), Mix(e0, e1, 1, 1), 0}, true};
  }
  return {{Opaque(e0), Opaque(e1), Mix(e0, e1, 2, 1), Mix(e0, e1, 1, 2)}, false};
}

}  // namespace image
