#include "image/dxt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace {

using image::TColor;
using testing_support::Byte;
using testing_support::Le16;

// Colours are spelled R/G/B/A in the tables below, the way they are usually read.
struct TRgba {
  int R, G, B, A;
};

void ExpectColour(const TColor& got, const TRgba& want) {
  EXPECT_EQ(got.R, want.R);
  EXPECT_EQ(got.G, want.G);
  EXPECT_EQ(got.B, want.B);
  EXPECT_EQ(got.A, want.A);
}

const std::uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::string Dxt1Block(std::uint16_t c0, std::uint16_t c1, const std::string& rows) {
  return Le16(c0) + Le16(c1) + rows;
}

std::string Dxt5Block(std::uint8_t a0, std::uint8_t a1, const std::string& alphaIndices,
                      std::uint16_t c0, std::uint16_t c1, const std::string& rows) {
  return Byte(a0) + Byte(a1) + alphaIndices + Dxt1Block(c0, c1, rows);
}

// 0xE4 is 11 10 01 00: columns 0 to 3 take table entries 0 to 3 in every row.
const std::string kEntryPerColumn = "\xE4\xE4\xE4\xE4";
// Alpha index k for texel k, over 3-bit fields: 0..7, then 0..7 again.
const std::string kAlphaRamp = "\x88\xC6\xFA\x88\xC6\xFA";
const std::string kZeroAlphaIndices(6, '\0');
// Rows taking entries 0 1 2 3, 3 2 1 0, all 0, all 3: a swapped or shared row shows.
const std::string kMixedRows = Byte(0xE4) + Byte(0x1B) + Byte(0x00) + Byte(0xFF);
const int kMixedWant[4][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {0, 0, 0, 0}, {3, 3, 3, 3}};

// A 4x4 block stored top-down with rowStep 4.
struct TBlock4x4 {
  TColor Pixels[16];
  TColor& At(int x, int y) { return Pixels[4 * y + x]; }
};

TEST(DecodeDXT1BlockTest, WidensEachChannelByShiftingWithoutFillingLowBits) {
  // clang-format off
  const struct {
    std::uint16_t Value;
    TRgba Want;
  } cases[] = {
      {0xFFFF, {248, 252, 248, 255}}, {0x0000, {0, 0, 0, 255}},
      {0xF800, {248, 0, 0, 255}},     {0x07E0, {0, 252, 0, 255}},
      {0x001F, {0, 0, 248, 255}},     {0x0821, {8, 4, 8, 255}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    // Both endpoints the colour and every index 0: each pixel is the colour as widened.
    const std::uint8_t block[8] = {static_cast<std::uint8_t>(c.Value & 0xFF),
                                   static_cast<std::uint8_t>(c.Value >> 8),
                                   static_cast<std::uint8_t>(c.Value & 0xFF),
                                   static_cast<std::uint8_t>(c.Value >> 8), 0, 0, 0, 0};
    TBlock4x4 out{};
    image::DecodeDXT1Block(block, out.Pixels, 4, false);
    ExpectColour(out.At(0, 0), c.Want);
    ExpectColour(out.At(3, 3), c.Want);
  }
}

TEST(DecodeDXT1BlockTest, BuildsTheColourTableFromTheOrderOfTheEndpoints) {
  // clang-format off
  const struct {
    const char* label;
    std::uint16_t C0, C1;
    bool NoAlpha;
    TRgba Want[4];
  } cases[] = {
      {"c0 > c1: four colours, thirds per channel",
       0xF800, 0x001F, false,
       {{248, 0, 0, 255}, {0, 0, 248, 255}, {165, 0, 82, 255}, {82, 0, 165, 255}}},
      {"four colours mix green as well",
       0xFFFF, 0x0000, false,
       {{248, 252, 248, 255}, {0, 0, 0, 255}, {165, 168, 165, 255}, {82, 84, 82, 255}}},
      {"c0 < c1: three colours and transparent black",
       0x001F, 0xF800, false,
       {{0, 0, 248, 255}, {248, 0, 0, 255}, {124, 0, 124, 255}, {0, 0, 0, 0}}},
      {"three colours with NoAlpha: black is opaque",
       0x001F, 0xF800, true,
       {{0, 0, 248, 255}, {248, 0, 0, 255}, {124, 0, 124, 255}, {0, 0, 0, 255}}},
      {"equal colours select three colours",
       0x07E0, 0x07E0, false,
       {{0, 252, 0, 255}, {0, 252, 0, 255}, {0, 252, 0, 255}, {0, 0, 0, 0}}},
      {"four colours ignore NoAlpha",
       0xF800, 0x001F, true,
       {{248, 0, 0, 255}, {0, 0, 248, 255}, {165, 0, 82, 255}, {82, 0, 165, 255}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string block = Dxt1Block(c.C0, c.C1, kEntryPerColumn);
    TBlock4x4 out;
    image::DecodeDXT1Block(Bytes(block), out.Pixels, 4, c.NoAlpha);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        SCOPED_TRACE("x " + std::to_string(x) + " y " + std::to_string(y));
        ExpectColour(out.At(x, y), c.Want[x]);
      }
    }
  }
}

// Each index row is its own byte, lowest bits first.
TEST(DecodeDXT1BlockTest, ReadsOneIndexBytePerRowLowBitsFirst) {
  const std::string block = Dxt1Block(0xF800, 0x001F, kMixedRows);
  const TRgba table[4] = {{248, 0, 0, 255}, {0, 0, 248, 255}, {165, 0, 82, 255}, {82, 0, 165, 255}};
  TBlock4x4 out;
  image::DecodeDXT1Block(Bytes(block), out.Pixels, 4, false);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      SCOPED_TRACE("x " + std::to_string(x) + " y " + std::to_string(y));
      ExpectColour(out.At(x, y), table[kMixedWant[y][x]]);
    }
  }
}

TEST(DecodeDXT5BlockTest, AlwaysUsesTheFourColourTable) {
  // clang-format off
  const struct {
    const char* label;
    std::uint16_t C0, C1;
    TRgba Want[4];
  } cases[] = {
      {"c0 > c1", 0xF800, 0x001F,
       {{248, 0, 0, 255}, {0, 0, 248, 255}, {165, 0, 82, 255}, {82, 0, 165, 255}}},
      {"c0 < c1 keeps thirds, no transparent black", 0x001F, 0xF800,
       {{0, 0, 248, 255}, {248, 0, 0, 255}, {82, 0, 165, 255}, {165, 0, 82, 255}}},
      {"equal colours", 0x07E0, 0x07E0,
       {{0, 252, 0, 255}, {0, 252, 0, 255}, {0, 252, 0, 255}, {0, 252, 0, 255}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Alpha entry 0 is 255 and every texel takes it, so A shows only the alpha path.
    const std::string block = Dxt5Block(255, 0, kZeroAlphaIndices, c.C0, c.C1, kEntryPerColumn);
    TBlock4x4 out;
    image::DecodeDXT5Block(Bytes(block), out.Pixels, 4, false);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        SCOPED_TRACE("x " + std::to_string(x) + " y " + std::to_string(y));
        ExpectColour(out.At(x, y), c.Want[x]);
      }
    }
  }
}

TEST(DecodeDXT5BlockTest, BuildsTheAlphaTableAndReadsThreeBitIndices) {
  // clang-format off
  const struct {
    const char* label;
    std::uint8_t A0, A1;
    int Want[8];
  } cases[] = {
      {"a0 > a1: eight values in sevenths", 255, 0, {255, 0, 218, 182, 145, 109, 72, 36}},
      {"a0 < a1: fifths, then 0 and 255", 0, 255, {0, 255, 51, 102, 153, 204, 0, 255}},
      {"a0 == a1 selects the six-value table", 100, 100, {100, 100, 100, 100, 100, 100, 0, 255}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string block =
        Dxt5Block(c.A0, c.A1, kAlphaRamp, 0xF800, 0x001F, std::string(4, '\0'));
    TBlock4x4 out;
    image::DecodeDXT5Block(Bytes(block), out.Pixels, 4, false);
    for (int k = 0; k < 16; ++k) {
      SCOPED_TRACE("texel " + std::to_string(k));
      ExpectColour(out.Pixels[k], {248, 0, 0, c.Want[k % 8]});
    }
  }
}

// The colour half lies at bytes 8-15, its index rows at 12-15, independent of the alpha half.
TEST(DecodeDXT5BlockTest, ReadsTheColourIndicesFromTheSecondHalf) {
  const std::string block = Dxt5Block(255, 0, kAlphaRamp, 0xF800, 0x001F, kMixedRows);
  const TRgba table[4] = {{248, 0, 0, 0}, {0, 0, 248, 0}, {165, 0, 82, 0}, {82, 0, 165, 0}};
  const int alpha[8] = {255, 0, 218, 182, 145, 109, 72, 36};
  TBlock4x4 out;
  image::DecodeDXT5Block(Bytes(block), out.Pixels, 4, false);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      SCOPED_TRACE("x " + std::to_string(x) + " y " + std::to_string(y));
      TRgba w = table[kMixedWant[y][x]];
      w.A = alpha[(4 * y + x) % 8];
      ExpectColour(out.At(x, y), w);
    }
  }
}

TEST(DecodeDXT5BlockTest, NoAlphaMakesEveryTexelOpaque) {
  // The ramp reaches alpha 0 (index 1 and, in this table, index 6).
  const std::string block = Dxt5Block(0, 255, kAlphaRamp, 0x001F, 0xF800, kEntryPerColumn);
  TBlock4x4 out;
  image::DecodeDXT5Block(Bytes(block), out.Pixels, 4, true);
  for (int k = 0; k < 16; ++k) {
    SCOPED_TRACE("texel " + std::to_string(k));
    EXPECT_EQ(out.Pixels[k].A, 255);
  }
}

// The raster is stored bottom-up, so the export hands a negative row step; the decoders must walk
// it and leave every pixel outside their 4x4 alone.
TEST(DecodeBlockTest, FollowsANegativeRowStepAndWritesOnlyItsSixteenPixels) {
  const struct {
    const char* label;
    bool Dxt5;
  } cases[] = {{"DXT1", false}, {"DXT5", true}};
  const TRgba table[4] = {{248, 0, 0, 255}, {0, 0, 248, 255}, {165, 0, 82, 255}, {82, 0, 165, 255}};
  constexpr int kWidth = 6;
  constexpr int kHeight = 6;
  const TColor sentinel{1, 2, 3, 4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<TColor> memory(kWidth * kHeight, sentinel);
    // Block row 0 lands in memory row 4, block row 3 in memory row 1; columns 1 to 4.
    TColor* topLeft = &memory[4 * kWidth + 1];
    if (c.Dxt5) {
      const std::string block = Dxt5Block(255, 0, kZeroAlphaIndices, 0xF800, 0x001F, kMixedRows);
      image::DecodeDXT5Block(Bytes(block), topLeft, -kWidth, false);
    } else {
      const std::string block = Dxt1Block(0xF800, 0x001F, kMixedRows);
      image::DecodeDXT1Block(Bytes(block), topLeft, -kWidth, false);
    }
    for (int my = 0; my < kHeight; ++my) {
      for (int mx = 0; mx < kWidth; ++mx) {
        SCOPED_TRACE("memory x " + std::to_string(mx) + " row " + std::to_string(my));
        const TColor& got = memory[my * kWidth + mx];
        const int r = 4 - my;
        const int col = mx - 1;
        if (r >= 0 && r < 4 && col >= 0 && col < 4) {
          ExpectColour(got, table[kMixedWant[r][col]]);
        } else {
          ExpectColour(got, {3, 2, 1, 4});
        }
      }
    }
  }
}

}  // namespace
