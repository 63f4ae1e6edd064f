#include "image/dxt.h"

#include "base/bytes.h"

namespace image {
namespace {

TColor Mix(const TColor& a, const TColor& b, int weightA, int weightB, int divisor) {
  TColor c;
  c.B = static_cast<std::uint8_t>((weightA * a.B + weightB * b.B) / divisor);
  c.G = static_cast<std::uint8_t>((weightA * a.G + weightB * b.G) / divisor);
  c.R = static_cast<std::uint8_t>((weightA * a.R + weightB * b.R) / divisor);
  c.A = 255;
  return c;
}

// The four colours of bytes 0-3 of a colour block; DXT5 always takes the four-colour table.
void BuildColorTable(const std::uint8_t* colors, bool allowThreeColor, bool noAlpha,
                     TColor table[4]) {
  const std::uint16_t c0 = base::GetLe16(colors);
  const std::uint16_t c1 = base::GetLe16(colors + 2);
  table[0] = Rgb565ToColor(c0);
  table[1] = Rgb565ToColor(c1);
  if (c0 > c1 || !allowThreeColor) {
    table[2] = Mix(table[0], table[1], 2, 1, 3);
    table[3] = Mix(table[0], table[1], 1, 2, 3);
  } else {
    table[2] = Mix(table[0], table[1], 1, 1, 2);
    table[3] = TColor{0, 0, 0, static_cast<std::uint8_t>(noAlpha ? 255 : 0)};
  }
}

void BuildAlphaTable(std::uint8_t a0, std::uint8_t a1, std::uint8_t table[8]) {
  table[0] = a0;
  table[1] = a1;
  if (a0 > a1) {
    for (int i = 2; i <= 7; ++i) table[i] = static_cast<std::uint8_t>(((8 - i) * a0 + (i - 1) * a1) / 7);
  } else {
    for (int i = 2; i <= 5; ++i) table[i] = static_cast<std::uint8_t>(((6 - i) * a0 + (i - 1) * a1) / 5);
    table[6] = 0;
    table[7] = 255;
  }
}

}  // namespace

TColor Rgb565ToColor(std::uint16_t value) {
  TColor c;
  c.B = static_cast<std::uint8_t>((value & 0x1F) << 3);
  c.G = static_cast<std::uint8_t>(((value >> 5) & 0x3F) << 2);
  c.R = static_cast<std::uint8_t>(((value >> 11) & 0x1F) << 3);
  c.A = 255;
  return c;
}

void DecodeDXT1Block(const std::uint8_t* block, TColor* topLeft, std::ptrdiff_t rowStep,
                     bool noAlpha) {
  TColor table[4];
  BuildColorTable(block, true, noAlpha, table);
  for (int r = 0; r < 4; ++r) {
    unsigned indices = block[4 + r];
    TColor* row = topLeft + r * rowStep;
    for (int c = 0; c < 4; ++c, indices >>= 2) row[c] = table[indices & 3];
  }
}

void DecodeDXT5Block(const std::uint8_t* block, TColor* topLeft, std::ptrdiff_t rowStep,
                     bool noAlpha) {
  TColor table[4];
  BuildColorTable(block + 8, false, noAlpha, table);
  std::uint8_t alphas[8];
  BuildAlphaTable(block[0], block[1], alphas);
  std::uint64_t alphaBits = 0;
  for (int i = 0; i < 6; ++i) alphaBits |= static_cast<std::uint64_t>(block[2 + i]) << (8 * i);
  for (int r = 0; r < 4; ++r) {
    unsigned indices = block[12 + r];
    TColor* row = topLeft + r * rowStep;
    for (int c = 0; c < 4; ++c, indices >>= 2, alphaBits >>= 3) {
      row[c] = table[indices & 3];
      row[c].A = noAlpha ? 255 : alphas[alphaBits & 7];
    }
  }
}

}  // namespace image
