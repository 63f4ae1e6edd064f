#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "image/dxt.h"
#include "image/dxt_x86.h"
#include "image/palette.h"

namespace {

using base::GetLe16;
using base::PutLe16;
using image::TColor;
using image::TRowDecoder;

// The kernels are called directly, not through the dispatching functions: on a processor without
// SSSE3 those run the portable code, which would then be compared with itself.
struct TFormat {
  const char* Name;
  std::size_t BlockBytes;
  TRowDecoder Kernel;  // null where the build has none
  TRowDecoder Portable;
};

#if MORVEX_SSSE3_KERNELS
const TFormat DXT1{"DXT1", 8, image::DecodeDXT1BlocksSsse3, image::DecodeDXT1BlocksPortable};
const TFormat DXT5{"DXT5", 16, image::DecodeDXT5BlocksSsse3, image::DecodeDXT5BlocksPortable};
#else
const TFormat DXT1{"DXT1", 8, nullptr, image::DecodeDXT1BlocksPortable};
const TFormat DXT5{"DXT5", 16, nullptr, image::DecodeDXT5BlocksPortable};
#endif

class DxtRowsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!image::CanRunSsse3()) GTEST_SKIP() << "no SSSE3 kernels to run here";
  }
};

// A canvas of `count` blocks side by side with a margin of one block on each side and two pixel
// rows above and below, filled with a pattern no decoder writes, so stray stores show too. It is
// stored bottom row first like a raster, so the decoder walks it with a negative step.
struct TCanvas {
  explicit TCanvas(std::size_t count) : Width(4 * count + 8), Pixels(Width * 8) {
    for (TColor& p : Pixels) p = TColor{0x5A, 0xA5, 0x3C, 0xC3};
  }
  TColor* TopLeft() { return Pixels.data() + 5 * Width + 4; }
  std::ptrdiff_t RowStep() const { return -static_cast<std::ptrdiff_t>(Width); }

  std::size_t Width;
  std::vector<TColor> Pixels;
};

// Empty when the two canvases agree, else where and how they first differ.
std::string FirstDifference(const TCanvas& want, const TCanvas& got) {
  for (std::size_t i = 0; i < want.Pixels.size(); ++i) {
    const TColor& w = want.Pixels[i];
    const TColor& g = got.Pixels[i];
    if (std::memcmp(&w, &g, sizeof w) != 0) {
      return "pixel x=" + std::to_string(i % want.Width) +
             " row=" + std::to_string(i / want.Width) + " (bottom up): want BGRA " +
             std::to_string(w.B) + "," + std::to_string(w.G) + "," + std::to_string(w.R) + "," +
             std::to_string(w.A) + " got " + std::to_string(g.B) + "," + std::to_string(g.G) + "," +
             std::to_string(g.R) + "," + std::to_string(g.A);
    }
  }
  return "";
}

// Decodes `blocks` with the kernel and the portable row decoder and expects the same pixels. The
// blocks live in a buffer of exactly their size so that a sanitizer build catches over-reads.
void ExpectSameAsPortable(const TFormat& format, const std::vector<std::uint8_t>& blocks,
                          bool noAlpha) {
  const std::size_t count = blocks.size() / format.BlockBytes;
  TCanvas want(count), got(count);
  format.Portable(blocks.data(), count, want.TopLeft(), want.RowStep(), noAlpha);
  format.Kernel(blocks.data(), count, got.TopLeft(), got.RowStep(), noAlpha);
  EXPECT_EQ(FirstDifference(want, got), "");
}

std::uint16_t Pack565(unsigned r, unsigned g, unsigned b) {
  return static_cast<std::uint16_t>((r << 11) | (g << 5) | b);
}

// How random blocks are bent towards one mode or the other; real encoders mostly give c0 > c1
// and a0 > a1, random bytes give either about half the time.
enum class TShape { Random, Ordered, Reversed, EqualEndpoints };

void Shape(std::uint8_t* endpoints, TShape shape) {
  std::uint16_t e0 = GetLe16(endpoints), e1 = GetLe16(endpoints + 2);
  if (shape == TShape::EqualEndpoints) e1 = e0;
  if (shape == TShape::Ordered && e0 < e1) std::swap(e0, e1);
  if (shape == TShape::Reversed && e0 > e1) std::swap(e0, e1);
  PutLe16(endpoints, e0);
  PutLe16(endpoints + 2, e1);
}

void ShapeAlpha(std::uint8_t* block, TShape shape) {
  if (shape == TShape::EqualEndpoints) block[1] = block[0];
  if ((shape == TShape::Ordered && block[0] < block[1]) ||
      (shape == TShape::Reversed && block[0] > block[1])) {
    std::swap(block[0], block[1]);
  }
}

std::vector<std::uint8_t> RandomBlocks(const TFormat& format, std::size_t count, TShape shape,
                                       std::mt19937& random) {
  std::vector<std::uint8_t> blocks(count * format.BlockBytes);
  for (std::uint8_t& b : blocks) b = static_cast<std::uint8_t>(random());
  for (std::size_t j = 0; j < count; ++j) {
    std::uint8_t* block = blocks.data() + j * format.BlockBytes;
    if (format.BlockBytes == 16) {
      ShapeAlpha(block, shape);
      block += 8;
    }
    Shape(block, shape);
  }
  return blocks;
}

TEST_F(DxtRowsTest, RandomBlocksDecodeAsThePortableRows) {
  const struct {
    const char* Label;
    TShape Shape;
  } shapes[] = {
      {"random", TShape::Random},
      {"c0 > c1, a0 > a1", TShape::Ordered},
      {"c0 < c1, a0 < a1", TShape::Reversed},
      {"equal endpoints", TShape::EqualEndpoints},
  };
  // Rows of up to one batch, exactly one, one more, and several with a tail.
  const std::size_t counts[] = {0, 1, 2, 3, 7, 8, 9, 16, 17, 100};
  std::mt19937 random(20240611);
  for (const TFormat* format : {&DXT1, &DXT5}) {
    for (const auto& shape : shapes) {
      for (const bool noAlpha : {false, true}) {
        for (const std::size_t count : counts) {
          SCOPED_TRACE(std::string(format->Name) + ", " + shape.Label + ", noAlpha " +
                       (noAlpha ? "on" : "off") + ", " + std::to_string(count) + " blocks");
          for (int round = 0; round < 20; ++round) {
            ExpectSameAsPortable(*format, RandomBlocks(*format, count, shape.Shape, random),
                                 noAlpha);
          }
        }
      }
    }
  }
}

// Every pair of values each colour channel can take, in both modes where the other channels can
// choose the mode: this covers every numerator of the division by 3. Each row of texels uses all
// four table entries.
std::vector<std::uint8_t> EveryChannelPair(const TFormat& format) {
  std::vector<std::uint8_t> blocks;
  const auto add = [&](std::uint16_t c0, std::uint16_t c1) {
    std::vector<std::uint8_t> block(format.BlockBytes);
    std::uint8_t* colour = block.data() + format.BlockBytes - 8;
    PutLe16(colour, c0);
    PutLe16(colour + 2, c1);
    for (int r = 0; r < 4; ++r) colour[4 + r] = r % 2 ? 0xE4 : 0x1B;
    if (format.BlockBytes == 16) {
      block[0] = 200;
      block[1] = 10;
      for (int i = 2; i < 8; ++i) block[i] = static_cast<std::uint8_t>(0x5B * i);
    }
    blocks.insert(blocks.end(), block.begin(), block.end());
  };
  for (unsigned x0 = 0; x0 < 64; ++x0) {
    for (unsigned x1 = 0; x1 < 64; ++x1) {
      // Green: red decides the mode.
      add(Pack565(31, x0, 0), Pack565(0, x1, 0));
      add(Pack565(0, x0, 0), Pack565(31, x1, 0));
      if (x0 >= 32 || x1 >= 32) continue;
      // Blue: red decides the mode.
      add(Pack565(31, 0, x0), Pack565(0, 0, x1));
      add(Pack565(0, 0, x0), Pack565(31, 0, x1));
      // Red: green decides when the reds are equal.
      add(Pack565(x0, 63, 0), Pack565(x1, 0, 0));
      add(Pack565(x0, 0, 0), Pack565(x1, 63, 0));
    }
  }
  return blocks;
}

TEST_F(DxtRowsTest, EveryColourChannelPairDecodesAsThePortableRows) {
  for (const TFormat* format : {&DXT1, &DXT5}) {
    for (const bool noAlpha : {false, true}) {
      SCOPED_TRACE(std::string(format->Name) + ", noAlpha " + (noAlpha ? "on" : "off"));
      ExpectSameAsPortable(*format, EveryChannelPair(*format), noAlpha);
    }
  }
}

// All 65536 alpha endpoint pairs, both table modes, with texel k using alpha index k % 8 so every
// entry (and every numerator of the divisions by 5 and 7) is decoded.
TEST_F(DxtRowsTest, EveryAlphaPairDecodesAsThePortableRows) {
  std::vector<std::uint8_t> blocks(65536 * 16);
  std::uint64_t indices = 0;
  for (unsigned k = 0; k < 16; ++k) indices |= std::uint64_t{k % 8} << (3 * k);
  std::mt19937 random(7);
  for (unsigned pair = 0; pair < 65536; ++pair) {
    std::uint8_t* block = blocks.data() + 16 * pair;
    block[0] = static_cast<std::uint8_t>(pair >> 8);
    block[1] = static_cast<std::uint8_t>(pair);
    // Rotating the index pattern moves each entry across texels and rows from block to block.
    const unsigned turn = 3 * (pair % 16);
    const std::uint64_t rotated =
        ((indices << turn) | (indices >> ((48 - turn) % 48))) & ((std::uint64_t{1} << 48) - 1);
    for (int i = 0; i < 6; ++i) block[2 + i] = static_cast<std::uint8_t>(rotated >> (8 * i));
    for (int i = 8; i < 16; ++i) block[i] = static_cast<std::uint8_t>(random());
  }
  for (const bool noAlpha : {false, true}) {
    SCOPED_TRACE(noAlpha ? "noAlpha on" : "noAlpha off");
    ExpectSameAsPortable(DXT5, blocks, noAlpha);
  }
}

// The endpoint pairs the palette test decodes: every pair of equal endpoints and of endpoints one
// apart either way (the edge of DXT1's three-colour mode), and two million random pairs.
std::vector<std::pair<std::uint16_t, std::uint16_t>> PalettePairs() {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;
  for (unsigned c = 0; c < 65536; ++c) {
    const auto c0 = static_cast<std::uint16_t>(c);
    pairs.emplace_back(c0, c0);
    pairs.emplace_back(c0, static_cast<std::uint16_t>(c0 + 1));
    pairs.emplace_back(static_cast<std::uint16_t>(c0 + 1), c0);
  }
  std::mt19937 random(99);
  for (int k = 0; k < (1 << 21); ++k) {
    const std::uint32_t both = random();
    pairs.emplace_back(static_cast<std::uint16_t>(both), static_cast<std::uint16_t>(both >> 16));
  }
  return pairs;
}

// The kernels build their colour tables eight blocks at a time in vectors; the portable decoders
// and the encoder's refit take theirs from PaletteOf. Each block's rows take the four entries in
// four orders, DXT5's alpha half is opaque throughout.
TEST_F(DxtRowsTest, TheKernelsBuildThePalettesOfPaletteOf) {
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs = PalettePairs();
  constexpr std::uint8_t Rows[4] = {0xE4, 0x1B, 0x4E, 0xB1};
  constexpr std::size_t Chunk = 4096;  // blocks decoded at once
  for (const TFormat* format : {&DXT1, &DXT5}) {
    for (const bool noAlpha : {false, true}) {
      SCOPED_TRACE(std::string(format->Name) + ", noAlpha " + (noAlpha ? "on" : "off"));
      std::size_t wrong = 0;
      std::string first;
      std::vector<std::uint8_t> blocks(Chunk * format->BlockBytes);
      std::vector<TColor> pixels(16 * Chunk);
      for (std::size_t start = 0; start < pairs.size(); start += Chunk) {
        const std::size_t count = std::min(Chunk, pairs.size() - start);
        for (std::size_t j = 0; j < count; ++j) {
          std::uint8_t* block = blocks.data() + j * format->BlockBytes;
          if (format->BlockBytes == 16) {
            std::memset(block, 0, 8);
            block[0] = block[1] = 255;  // every alpha entry 255
            block += 8;
          }
          PutLe16(block, pairs[start + j].first);
          PutLe16(block + 2, pairs[start + j].second);
          std::memcpy(block + 4, Rows, 4);
        }
        const std::ptrdiff_t rowStep = static_cast<std::ptrdiff_t>(4 * count);
        format->Kernel(blocks.data(), count, pixels.data(), rowStep, noAlpha);
        for (std::size_t j = 0; j < count; ++j) {
          const auto [c0, c1] = pairs[start + j];
          const image::TPalette palette = image::PaletteOf(c0, c1, format->BlockBytes == 8);
          for (int r = 0; r < 4; ++r) {
            for (int x = 0; x < 4; ++x) {
              const int entry = (Rows[r] >> (2 * x)) & 3;
              TColor want = image::ColourOf(palette.Entries[entry]);
              if (noAlpha) want.A = 255;
              const TColor got = pixels[r * rowStep + 4 * j + x];
              if (std::memcmp(&got, &want, sizeof got) == 0) continue;
              if (wrong++ == 0) {
                first = "c0 " + std::to_string(c0) + ", c1 " + std::to_string(c1) + ", entry " +
                        std::to_string(entry);
              }
            }
          }
        }
      }
      EXPECT_EQ(wrong, 0u) << "first at " << first;
    }
  }
}

// The kernels against values worked out by hand, so that a fault shared with the portable code
// would not hide.
TEST_F(DxtRowsTest, KnownBlocksDecodeToKnownPixels) {
  // DXT1, c0 = white > c1 = black: entries 255, 0, 170, 85; row 0 uses 0,1,2,3.
  std::vector<std::uint8_t> dxt1 = {0xFF, 0xFF, 0x00, 0x00, 0xE4, 0x00, 0x00, 0x00};
  // DXT5 with a0 = 255 > a1 = 0: texel 0-3 alpha indices 0, 1, 2, 7 -> 255, 0, 218, 36.
  std::vector<std::uint8_t> dxt5 = {0xFF, 0x00, 0x88, 0x0E, 0,    0, 0, 0,
                                    0xFF, 0xFF, 0x00, 0x00, 0xE4, 0, 0, 0};
  const struct {
    const char* Label;
    const TFormat* Format;
    const std::vector<std::uint8_t>* Block;
    std::uint8_t Grey[4];
    std::uint8_t Alpha[4];
  } cases[] = {
      {"DXT1", &DXT1, &dxt1, {248, 0, 165, 82}, {255, 255, 255, 255}},
      {"DXT5", &DXT5, &dxt5, {248, 0, 165, 82}, {255, 0, 218, 36}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    TCanvas canvas(1);
    c.Format->Kernel(c.Block->data(), 1, canvas.TopLeft(), canvas.RowStep(), false);
    for (int x = 0; x < 4; ++x) {
      const TColor& p = canvas.TopLeft()[x];
      EXPECT_EQ(p.B, c.Grey[x]) << "texel " << x;
      EXPECT_EQ(p.R, c.Grey[x]) << "texel " << x;
      EXPECT_EQ(p.A, c.Alpha[x]) << "texel " << x;
    }
  }
}

TEST(RowDecoderChoiceTest, TheVariableAsksForPortableDecodersUnlessUnsetEmptyOrZero) {
  const struct {
    const char* Value;
    bool Asks;
  } cases[] = {{nullptr, false}, {"0", false}, {"1", true},
               {"", false},      {"00", true}, {"no", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value == nullptr ? "unset" : std::string("\"") + c.Value + "\"");
    EXPECT_EQ(image::AsksForPortableDecoders(c.Value), c.Asks);
  }
}

// The suite runs once with MORVEXTEXTURE_PORTABLE_DECODERS set and once without, so this checks the
// choice both ways on a processor with SSSE3.
TEST(RowDecoderChoiceTest, TheDispatchFollowsTheProcessorAndTheEnvironment) {
  const bool kernels = image::CanRunSsse3() && !image::AsksForPortableDecoders(
                                                   std::getenv("MORVEXTEXTURE_PORTABLE_DECODERS"));
  const image::TRowDecoders& chosen = image::ChosenRowDecoders();
  EXPECT_EQ(chosen.DXT1, kernels ? DXT1.Kernel : DXT1.Portable);
  EXPECT_EQ(chosen.DXT5, kernels ? DXT5.Kernel : DXT5.Portable);
}

}  // namespace
