/*
 * Turns DXT1 and DXT5 blocks into 32-bit pixels through small lookup tables. The two 5:6:5
 * endpoints of a block become four colour words, and DXT5 adds eight alpha words already shifted
 * into place, so a texel needs only its index bits, a lookup and a store. The portable row
 * decoders loop over the one-block decoders, while the general row decoders call through a pair of
 * function pointers picked on first use. That pick and the cached processor check are the only
 * state kept between calls.
 */
#include "image/dxt.h"

#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/errors.h"
#include "base/text.h"
#include "cache/catalogue.h"
#include "image/dxt_simd.h"

namespace image {
namespace {

// A pixel as one 32-bit word whose bytes lie in memory as B, G, R, A on either byte order, so a
// texel is one table lookup and one store.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr int ShiftB = 24, ShiftG = 16, ShiftR = 8, ShiftA = 0;
#else
constexpr int ShiftB = 0, ShiftG = 8, ShiftR = 16, ShiftA = 24;
#endif
constexpr std::uint32_t AlphaMask = 0xFFu << ShiftA;

std::uint32_t Word(unsigned b, unsigned g, unsigned r, unsigned a) {
  return (b << ShiftB) | (g << ShiftG) | (r << ShiftR) | (a << ShiftA);
}

// Copying the bytes avoids writing a TColor through an integer pointer, which would break the
// aliasing rules and could be misaligned.
void Store(TColor* pixel, std::uint32_t word) {
  std::memcpy(static_cast<void*>(pixel), &word, sizeof word);
}

struct TChannels {
  unsigned B, G, R;
};

TChannels Expand(std::uint16_t value) {
  return {(value & 0x1Fu) << 3, ((value >> 5) & 0x3Fu) << 2, ((value >> 11) & 0x1Fu) << 3};
}

// The weights must add up to d, which keeps each channel within 8 bits. Division truncates: 248
// and 0 with weights 2 and 1 over 3 give 496 / 3 = 165.
std::uint32_t Mix(const TChannels& a, const TChannels& b, unsigned wa, unsigned wb, unsigned d) {
  return Word((wa * a.B + wb * b.B) / d, (wa * a.G + wb * b.G) / d, (wa * a.R + wb * b.R) / d, 255);
}

// The four colours of bytes 0-3 of a colour block, alpha 255 except the transparent entry of
// three-colour mode, which only DXT1 knows.
void BuildColorTable(const std::uint8_t* colors, bool allowThreeColor, bool noAlpha,
                     std::uint32_t table[4]) {
  const std::uint16_t c0 = base::GetLe16(colors);
  const std::uint16_t c1 = base::GetLe16(colors + 2);
  const TChannels e0 = Expand(c0);
  const TChannels e1 = Expand(c1);
  table[0] = Word(e0.B, e0.G, e0.R, 255);
  table[1] = Word(e1.B, e1.G, e1.R, 255);
  // The raw 16-bit values are compared, not the widened colours, and equal endpoints fall to the
  // three-colour side.
  if (c0 > c1 || !allowThreeColor) {
    table[2] = Mix(e0, e1, 2, 1, 3);
    table[3] = Mix(e0, e1, 1, 2, 3);
  } else {
    table[2] = Mix(e0, e1, 1, 1, 2);
    table[3] = noAlpha ? AlphaMask : 0;
  }
}

void BuildAlphaTable(unsigned a0, unsigned a1, std::uint32_t table[8]) {
  unsigned alpha[8] = {a0, a1};
  // The order of the endpoints picks the mode. 255 and 0 give six steps between them, the first 6
  // * 255 / 7 = 218; 0 and 255 give four, the first 255 / 5 = 51, plus fixed 0 and 255.
  if (a0 > a1) {
    for (unsigned i = 2; i <= 7; ++i) alpha[i] = ((8 - i) * a0 + (i - 1) * a1) / 7;
  } else {
    for (unsigned i = 2; i <= 5; ++i) alpha[i] = ((6 - i) * a0 + (i - 1) * a1) / 5;
    alpha[6] = 0;
    alpha[7] = 255;
  }
  for (int i = 0; i < 8; ++i) table[i] = alpha[i] << ShiftA;
}

}  // namespace

std::size_t BlockBytesOf(std::uint16_t format) {
  if (format == cache::FormatDXT1) return 8;
  if (format == cache::FormatDXT5) return 16;
  throw base::Exception("Unsupported format(" + base::Hex(format) + ")");
}

void DecodeDXT1Block(const std::uint8_t* block, TColor* topLeft, std::ptrdiff_t rowStep,
                     bool noAlpha) {
  std::uint32_t table[4];
  BuildColorTable(block, true, noAlpha, table);
  for (int r = 0; r < 4; ++r) {
    // The lowest two bits belong to the leftmost pixel: 0xE4 picks entries 0, 1, 2, 3 from left to
    // right.
    const unsigned indices = block[4 + r];
    TColor* row = topLeft + r * rowStep;
    Store(row + 0, table[indices & 3]);
    Store(row + 1, table[(indices >> 2) & 3]);
    Store(row + 2, table[(indices >> 4) & 3]);
    Store(row + 3, table[indices >> 6]);
  }
}

void DecodeDXT5Block(const std::uint8_t* block, TColor* topLeft, std::ptrdiff_t rowStep,
                     bool noAlpha) {
  std::uint32_t colors[4];
  // With three-colour mode ruled out, noAlpha has no effect on this table.
  BuildColorTable(block + 8, false, noAlpha, colors);
  std::uint32_t alphas[8];
  if (noAlpha) {
    for (std::uint32_t& a : alphas) a = AlphaMask;
  } else {
    BuildAlphaTable(block[0], block[1], alphas);
  }
  // The table comes with alpha 255, which would swallow any alpha OR-ed in below, so it is cleared
  // first.
  for (std::uint32_t& c : colors) c &= ~AlphaMask;
  // Two 24-bit halves hold the 3-bit alpha indices of rows 0-1 and rows 2-3.
  const std::uint32_t alphaHalves[2] = {
      block[2] | (block[3] << 8) | (static_cast<std::uint32_t>(block[4]) << 16),
      block[5] | (block[6] << 8) | (static_cast<std::uint32_t>(block[7]) << 16)};
  for (int r = 0; r < 4; ++r) {
    const unsigned indices = block[12 + r];
    // Each row takes 12 bits: row 3 is the second half shifted right by 12. Even rows keep the
    // next row's bits above theirs, which the masks with 7 drop.
    const std::uint32_t a = alphaHalves[r >> 1] >> (12 * (r & 1));
    TColor* row = topLeft + r * rowStep;
    Store(row + 0, colors[indices & 3] | alphas[a & 7]);
    Store(row + 1, colors[(indices >> 2) & 3] | alphas[(a >> 3) & 7]);
    Store(row + 2, colors[(indices >> 4) & 3] | alphas[(a >> 6) & 7]);
    Store(row + 3, colors[indices >> 6] | alphas[(a >> 9) & 7]);
  }
}

void DecodeDXT1BlocksPortable(const std::uint8_t* blocks, std::size_t count, TColor* topLeft,
                              std::ptrdiff_t rowStep, bool noAlpha) {
  for (std::size_t j = 0; j < count; ++j) {
    DecodeDXT1Block(blocks + 8 * j, topLeft + 4 * j, rowStep, noAlpha);
  }
}

void DecodeDXT5BlocksPortable(const std::uint8_t* blocks, std::size_t count, TColor* topLeft,
                              std::ptrdiff_t rowStep, bool noAlpha) {
  for (std::size_t j = 0; j < count; ++j) {
    DecodeDXT5Block(blocks + 16 * j, topLeft + 4 * j, rowStep, noAlpha);
  }
}

bool CanRunSsse3() {
#if MORVEX_SSSE3_KERNELS
  static const bool can = [] {
    __builtin_cpu_init();  // a no-op once the runtime has done it; needed if that is yet to come
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return can;
#else
  return false;
#endif
}

bool AsksForPortableDecoders(const char* value) {
  // Only the exact text "0" counts as off, so "00" or "no" still asks for the portable decoders.
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

const TRowDecoders& ChosenRowDecoders() {
  // Initialising a local static is thread-safe, so concurrent first calls agree on one pair, and
  // later changes to the environment have no effect.
  static const TRowDecoders chosen = [] {
#if MORVEX_SSSE3_KERNELS
    if (CanRunSsse3() && !AsksForPortableDecoders(std::getenv("MORVEXTEXTURE_PORTABLE_DECODERS"))) {
      return TRowDecoders{DecodeDXT1BlocksSsse3, DecodeDXT5BlocksSsse3};
    }
#endif
    return TRowDecoders{DecodeDXT1BlocksPortable, DecodeDXT5BlocksPortable};
  }();
  return chosen;
}

void DecodeDXT1Blocks(const std::uint8_t* blocks, std::size_t count, TColor* topLeft,
                      std::ptrdiff_t rowStep, bool noAlpha) {
  ChosenRowDecoders().DXT1(blocks, count, topLeft, rowStep, noAlpha);
}

void DecodeDXT5Blocks(const std::uint8_t* blocks, std::size_t count, TColor* topLeft,
                      std::ptrdiff_t rowStep, bool noAlpha) {
  ChosenRowDecoders().DXT5(blocks, count, topLeft, rowStep, noAlpha);
}

}  // namespace image
