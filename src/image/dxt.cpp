/*
 * Turns DXT-compressed blocks into 4 x 4 squares of pixels. Each block decoder first builds small
 * tables of packed 32-bit colours, and for DXT5 of alphas too, then looks up each pixel's index
 * bits and stores the word. The row functions for DXT1 and DXT5 pass a run of adjacent blocks to
 * decoders chosen once per process, either SSSE3 kernels or the portable loops here. DXT3 has only
 * its single-block decoder.
 */
#include "image/dxt.h"

#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/errors.h"
#include "base/text.h"
#include "cache/catalogue.h"
#include "image/dxt_x86.h"
#include "image/palette.h"

namespace image {
namespace {

// Copying the bytes with memcpy writes the packed word without reading a TColor as another type,
// which strict aliasing forbids.
void Store(TColor* pixel, std::uint32_t word) {
  std::memcpy(static_cast<void*>(pixel), &word, sizeof word);
}

// The four entries of bytes 0-3 of a colour block: the palette's, with the transparent black of
// three-colour mode (which only DXT1 knows) made opaque where noAlpha asks.
void BuildColourTable(const std::uint8_t* colours, bool allowThreeColours, bool noAlpha,
                      std::uint32_t table[4]) {
  const TPalette palette =
      PaletteOf(base::GetLe16(colours), base::GetLe16(colours + 2), allowThreeColours);
  for (int i = 0; i < 4; ++i) table[i] = palette.Entries[i];
  if (noAlpha) table[3] |= AlphaMask;
}

// The order of the end points picks the mode. With a0 > a1 six steps lie between them: 255 and 0
// give 218 at index 2 and 36 at index 7, as division truncates. Otherwise, equal values included,
// there are four steps, then fixed 0 and 255: 0 and 255 give 51 at index 2.
void BuildAlphaTable(unsigned a0, unsigned a1, std::uint32_t table[8]) {
  unsigned alpha[8] = {a0, a1};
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

// rowStep counts pixels, not bytes, and is signed, so rows can also run upwards in memory.
void DecodeDXT1Block(const std::uint8_t* block, TColor* topLeft, std::ptrdiff_t rowStep,
                     bool noAlpha) {
  std::uint32_t table[4];
  BuildColourTable(block, true, noAlpha, table);
  for (int r = 0; r < 4; ++r) {
    const unsigned indices = block[4 + r];
    TColor* row = topLeft + r * rowStep;
    Store(row + 0, table[indices & 3]);
    Store(row + 1, table[(indices >> 2) & 3]);
    Store(row + 2, table[(indices >> 4) & 3]);
    // The top two bits need no mask, since indices came from one byte.
    Store(row + 3, table[indices >> 6]);
  }
}

void DecodeDXT5Block(const std::uint8_t* block, TColor* topLeft, std::ptrdiff_t rowStep,
                     bool noAlpha) {
  std::uint32_t colours[4];
  BuildColourTable(block + 8, false, noAlpha, colours);
  std::uint32_t alphas[8];
  if (noAlpha) {
    // Every index now gives full alpha, so the pixel loop needs no case for noAlpha.
    for (std::uint32_t& a : alphas) a = AlphaMask;
  } else {
    BuildAlphaTable(block[0], block[1], alphas);
  }
  // The alpha bits must be clear before the OR below, or an opaque colour entry would hide the
  // block's alpha.
  for (std::uint32_t& c : colours) c &= ~AlphaMask;
  // Two 24-bit halves hold the 3-bit alpha indices of rows 0-1 and rows 2-3.
  const std::uint32_t alphaHalves[2] = {
      block[2] | (block[3] << 8) | (static_cast<std::uint32_t>(block[4]) << 16),
      block[5] | (block[6] << 8) | (static_cast<std::uint32_t>(block[7]) << 16)};
  for (int r = 0; r < 4; ++r) {
    const unsigned indices = block[12 + r];
    // A row takes 12 bits, so row 3 is the second half shifted by 12. Bits of the following row
    // may remain above; the & 7 drops them.
    const std::uint32_t a = alphaHalves[r >> 1] >> (12 * (r & 1));
    TColor* row = topLeft + r * rowStep;
    Store(row + 0, colours[indices & 3] | alphas[a & 7]);
    Store(row + 1, colours[(indices >> 2) & 3] | alphas[(a >> 3) & 7]);
    Store(row + 2, colours[(indices >> 4) & 3] | alphas[(a >> 6) & 7]);
    Store(row + 3, colours[indices >> 6] | alphas[(a >> 9) & 7]);
  }
}

void DecodeDXT3Block(const std::uint8_t* block, TColor* topLeft, std::ptrdiff_t rowStep) {
  std::uint32_t colours[4];
  BuildColourTable(block + 8, false, false, colours);
  for (std::uint32_t& c : colours) c &= ~AlphaMask;
  for (int r = 0; r < 4; ++r) {
    const unsigned indices = block[12 + r];
    // Four bits of alpha a pixel, the row's first pixel in the low bits; 15 widens to 255.
    const unsigned alphas = block[2 * r] | (block[2 * r + 1] << 8);
    TColor* row = topLeft + r * rowStep;
    for (int c = 0; c < 4; ++c) {
      const std::uint32_t alpha = ((alphas >> (4 * c)) & 15u) * 17u;
      Store(row + c, colours[(indices >> (2 * c)) & 3] | alpha << ShiftA);
    }
  }
}

void DecodeDXT1BlocksPortable(const std::uint8_t* blocks, std::size_t count, TColor* topLeft,
                              std::ptrdiff_t rowStep, bool noAlpha) {
  for (std::size_t j = 0; j < count; ++j) {
    // Block 2, for example, starts at byte 16 and writes from pixel 8 of the row.
    DecodeDXT1Block(blocks + 8 * j, topLeft + 4 * j, rowStep, noAlpha);
  }
}

void DecodeDXT5BlocksPortable(const std::uint8_t* blocks, std::size_t count, TColor* topLeft,
                              std::ptrdiff_t rowStep, bool noAlpha) {
  for (std::size_t j = 0; j < count; ++j) {
    DecodeDXT5Block(blocks + 16 * j, topLeft + 4 * j, rowStep, noAlpha);
  }
}

// Unset, empty and exactly "0" mean no; any other text, even "00", means yes.
bool AsksForPortableDecoders(const char* value) {
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

const TRowDecoders& ChosenRowDecoders() {
  // The static is initialised on the first call, even with several threads, so later changes to
  // the environment variable have no effect.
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
