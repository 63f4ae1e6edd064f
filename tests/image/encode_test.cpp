#include "image/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "image/dxt.h"
#include "image/encode_steps.h"
#include "image/raster.h"
#include "support/blocks.h"
#include "support/capture_error.h"

namespace {

using image::TBlockGrid;
using image::TColor;
using image::TEncodeOptions;
using image::TQuality;
using image::TRaster;
using testing_support::CaptureError;

using testing_support::BlockBytes;
using testing_support::FormatDXT1;
using testing_support::FormatDXT5;

// The standard fixes the sequence mt19937 gives for a seed, so the same seed yields the same bytes
// on every platform. Each byte is the low eight bits of one draw.
std::vector<std::uint8_t> RandomBytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(count);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Goes through Row on both sides, so it does not depend on the order in which rows lie in memory.
// Tests use it to hold on to a picture that they are about to edit.
TRaster Copy(TRaster& from) {
  TRaster to(from.Width(), from.Height(), from.Width(), from.Height());
  for (std::size_t y = 0; y < from.Height(); ++y) {
    std::memcpy(static_cast<void*>(to.Row(y)), from.Row(y), from.Width() * sizeof(TColor));
  }
  return to;
}

// Smooth colour and alpha with a few hard edges, as painted textures have: what an export gives
// after the game's blocks are decoded.
TRaster Painting(std::uint16_t width, std::uint16_t height) {
  TRaster raster(width, height, width, height);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
      TColor& p = raster.Row(y)[x];
      // The sine and cosine terms stay between 0.5 and 254.5, so the cast to a byte cannot
      // overflow.
      p.R = static_cast<std::uint8_t>(127.5 + 127 * std::sin(6 * u + 2 * v));
      p.G = static_cast<std::uint8_t>(127.5 + 127 * std::cos(5 * v - 3 * u * v));
      // The hard edges: blue switches between two ramps in squares of 8 x 8 pixels, which line up
      // with block borders.
      p.B = static_cast<std::uint8_t>((x / 8 + y / 8) % 2 == 0 ? 40 + 150 * u : 220 - 100 * v);
      // Alpha is 0 up to u = 0.3, rises in a line and reaches 255 at u = 0.9375. DXT1's limit of
      // 128 falls at u = 0.62, so a painting has both transparent and opaque pixels.
      p.A = static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, 400 * (u - 0.3))));
    }
  }
  return raster;
}

// The picture the export shows of blocks: this tool's decoder over the whole-block grid.
TRaster Decoded(std::uint16_t format, std::uint16_t width, std::uint16_t height,
                const std::vector<std::uint8_t>& blocks) {
  // Only the start of the blocks is passed on, so the vector must hold (width / 4) * (height / 4)
  // of them. The callers use sides that are multiples of 4, so no pixel is left outside the grid.
  return image::DecodeBlocks(format, width, height, TBlockGrid::Whole, blocks.data());
}

TEST(EncodeBlocksTest, GivesBackTheColoursOfDecodedBlocks) {
  // Random blocks of every mode, one block a row, decoded by this tool and encoded again, as an
  // exported picture imported into another texture is: each block's colours lie in one palette
  // (its own), so every block decodes to them again, at every quality. Without the inverse of the
  // widening about 5% of the blocks' bytes come back, and without the exact fit some colours
  // come back a level off.
  constexpr std::size_t count = 4000;
  const struct {
    std::uint16_t Format;
    double SameBytes;  // the share of blocks whose bytes come back
  } cases[] = {{FormatDXT1, 0.85}, {FormatDXT5, 0.35}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> blocks = RandomBytes(count * BlockBytes(c.Format), 42);
    // Every fourth block takes entries 2 and 3 alone, colours that no endpoint's code gives; other
    // endpoints often give them too, so fewer bytes come back.
    for (std::size_t k = 3; k < count; k += 4) {
      for (std::size_t i = 1; i <= 4; ++i) blocks[(k + 1) * BlockBytes(c.Format) - i] |= 0xAA;
    }
    TRaster picture = Decoded(c.Format, 4, 4 * count, blocks);
    for (const TQuality quality : {TQuality::Fast, TQuality::Normal, TQuality::Best}) {
      SCOPED_TRACE(std::to_string(c.Format) + ", quality " +
                   std::to_string(static_cast<int>(quality)));
      TEncodeOptions options;
      options.Quality = quality;
      const image::TEncodedBlocks encoded = image::EncodeBlocks(picture, c.Format, options);
      ASSERT_EQ(encoded.BlockCount, count);
      ASSERT_EQ(encoded.Bytes.size(), blocks.size());
      TRaster again = Decoded(c.Format, 4, 4 * count, encoded.Bytes);
      std::size_t sameBytes = 0, sameColour = 0;
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t at = k * BlockBytes(c.Format);
        sameBytes += std::memcmp(&blocks[at], &encoded.Bytes[at], BlockBytes(c.Format)) == 0;
        bool colourSame = true;
        for (std::size_t y = 4 * k; y < 4 * k + 4; ++y) {
          for (std::size_t x = 0; x < 4; ++x) {
            const TColor a = picture.Row(y)[x], b = again.Row(y)[x];
            colourSame &= a.B == b.B && a.G == b.G && a.R == b.R;
          }
        }
        sameColour += colourSame;
      }
      EXPECT_GE(sameBytes, c.SameBytes * count);
      EXPECT_EQ(sameColour, count);
    }
  }
}

TEST(EncodeBlocksTest, GivesEveryFlatColourItsOwnCode) {
  // All 65,536 colour codes, one flat block each, widened as this tool decodes them: each block
  // decodes to its colour again, at every quality, in both formats. libsquish's own fit, which
  // chooses endpoints for its decoder, gave 5,120 of them (DXT1) and 5,740 (DXT5) another colour.
  constexpr std::uint16_t side = 4 * 256;
  TRaster picture(side, side, side, side);
  for (std::uint32_t code = 0; code < 65536; ++code) {
    const TColor colour{static_cast<std::uint8_t>((code & 0x1F) << 3),
                        static_cast<std::uint8_t>((code >> 5 & 0x3F) << 2),
                        static_cast<std::uint8_t>((code >> 11) << 3), 255};
    for (std::size_t k = 0; k < 16; ++k) {
      picture.Row(4 * (code / 256) + k / 4)[4 * (code % 256) + k % 4] = colour;
    }
  }
  for (const std::uint16_t format : {FormatDXT1, FormatDXT5}) {
    for (const TQuality quality : {TQuality::Fast, TQuality::Normal, TQuality::Best}) {
      SCOPED_TRACE(std::to_string(format) + ", quality " +
                   std::to_string(static_cast<int>(quality)));
      TEncodeOptions options;
      options.Quality = quality;
      options.Threads = 4;
      const std::vector<std::uint8_t> blocks = image::EncodeBlocks(picture, format, options).Bytes;
      TRaster decoded = Decoded(format, side, side, blocks);
      std::size_t wrong = 0;
      for (std::size_t y = 0; y < side; ++y) {
        for (std::size_t x = 0; x < side; ++x) {
          const TColor a = picture.Row(y)[x], b = decoded.Row(y)[x];
          wrong += !(a.B == b.B && a.G == b.G && a.R == b.R && a.A == b.A);
        }
      }
      EXPECT_EQ(wrong, 0u);
      // Both endpoints are the block's own code.
      std::size_t otherCodes = 0;
      for (std::uint32_t code = 0; code < 65536; ++code) {
        const std::uint8_t* colours =
            &blocks[code * BlockBytes(format) + (format == FormatDXT1 ? 0 : 8)];
        otherCodes += base::GetLe16(colours) != code || base::GetLe16(colours + 2) != code;
      }
      EXPECT_EQ(otherCodes, 0u);
    }
  }
}

// The colours a block's decode can give its pixels: the block with every index set to 0, 1, 2
// and 3 in turn, decoded by this tool.
std::vector<TColor> PaletteOf(std::uint16_t format, const std::uint8_t* block) {
  std::uint8_t probe[16];
  std::memcpy(probe, block, BlockBytes(format));
  // The index rows follow the two 16-bit endpoints: at byte 4 in DXT1, and at byte 12 in DXT5,
  // whose first 8 bytes are the alpha half. The endpoints stay untouched, so their order still
  // selects the same table mode.
  std::uint8_t* indices = probe + (format == FormatDXT1 ? 4 : 12);
  std::vector<TColor> palette;
  // Each byte holds four 2-bit indices, so 0x55, binary 01 01 01 01, sets them all to 1. One pixel
  // then shows the entry, and the result's position i is table entry i.
  for (const std::uint8_t all : {0x00, 0x55, 0xAA, 0xFF}) {
    std::memset(indices, all, 4);
    TColor pixels[16];
    if (format == FormatDXT1) {
      image::DecodeDXT1Block(probe, pixels, 4, false);
    } else {
      image::DecodeDXT5Block(probe, pixels, 4, false);
    }
    palette.push_back(pixels[0]);
  }
  return palette;
}

// Squared distance over the three colours with equal weights, alpha ignored. The largest value is
// 3 * 255 * 255 = 195075, well inside an int.
int Distance(TColor a, TColor b) {
  const int db = a.B - b.B, dg = a.G - b.G, dr = a.R - b.R;
  return db * db + dg * dg + dr * dr;
}

TEST(EncodeBlocksTest, EveryOpaquePixelTakesTheNearestColourOfItsBlock) {
  // libsquish picks its indices on its own scale of the colours; this tool decodes them on
  // another, so each pixel's index is chosen again against the colours this tool shows. Noise
  // and a painting, both formats, every quality.
  constexpr std::uint16_t width = 64, height = 64;
  TRaster noise(width, height, width, height);
  const std::vector<std::uint8_t> bytes = RandomBytes(4 * width * height, 7);
  for (std::size_t y = 0; y < height; ++y) {
    std::memcpy(static_cast<void*>(noise.Row(y)), &bytes[4 * width * y], 4 * width);
  }
  TRaster painting = Painting(width, height);
  for (const std::uint16_t format : {FormatDXT1, FormatDXT5}) {
    for (const TQuality quality : {TQuality::Fast, TQuality::Normal, TQuality::Best}) {
      for (TRaster* picture : {&noise, &painting}) {
        SCOPED_TRACE(std::to_string(format) + ", quality " +
                     std::to_string(static_cast<int>(quality)) +
                     (picture == &noise ? ", noise" : ", painting"));
        TEncodeOptions options;
        options.Quality = quality;
        const std::vector<std::uint8_t> blocks =
            image::EncodeBlocks(*picture, format, options).Bytes;
        TRaster decoded = Decoded(format, width, height, blocks);
        int wrong = 0;
        for (std::size_t y = 0; y < height; ++y) {
          for (std::size_t x = 0; x < width; ++x) {
            const TColor want = picture->Row(y)[x];
            if (format == FormatDXT1 && want.A < 128) continue;  // transparent: index 3 by rule
            // Blocks run row by row, 16 to a row here: pixel x = 9, y = 5 lies in block 1 * 16 + 2
            // = 18.
            const std::size_t k = (y / 4) * (width / 4) + x / 4;
            const std::vector<TColor> palette = PaletteOf(format, &blocks[k * BlockBytes(format)]);
            // A clear alpha in entry 3 reveals the three-colour mode. That entry is then
            // transparent black and must not compete, or a dark opaque pixel would seem to belong
            // on an index that makes it vanish.
            const bool threeColours = format == FormatDXT1 && palette[3].A == 0;
            int nearest = std::numeric_limits<int>::max();
            for (std::size_t i = 0; i < (threeColours ? 3u : 4u); ++i) {
              nearest = std::min(nearest, Distance(palette[i], want));
            }
            // Distances are compared rather than indices, so when two entries are equally near
            // either choice passes.
            wrong += Distance(decoded.Row(y)[x], want) != nearest;
          }
        }
        EXPECT_EQ(wrong, 0);
      }
    }
  }
}

#if MORVEX_SSE2_STEPS
TEST(ToSquishTest, TheSse2FormWidensAndMarksAsThePortableOne) {
  // Every value in every channel, beside others, and alphas on both sides of 128.
  std::mt19937 rng(5);
  for (int round = 0; round < 64; ++round) {
    std::array<TColor, 16> pixels;
    for (int k = 0; k < 16; ++k) {
      // Sixteen rounds of sixteen pixels take v through all 256 values. Rounds 0 to 15 put it in
      // all three colours with alpha 255 - v; the later groups set it beside random values, in
      // blue, then green, then red through the swaps below.
      const auto v = static_cast<std::uint8_t>(16 * (round % 16) + k);
      pixels[k] = {v, static_cast<std::uint8_t>(round < 16 ? v : rng()),
                   static_cast<std::uint8_t>(round < 16 ? v : rng()),
                   static_cast<std::uint8_t>(round < 16 ? 255 - v : rng())};
      if (round >= 48) {
        std::swap(pixels[k].B, pixels[k].R);
      } else if (round >= 32) {
        std::swap(pixels[k].B, pixels[k].G);
      }
    }
    const image::TSquishBlock sse2 = image::ToSquishSse2(pixels);
    const image::TSquishBlock portable = image::ToSquishPortable(pixels);
    ASSERT_EQ(sse2.Rgba, portable.Rgba) << "round " << round;
    ASSERT_EQ(sse2.Transparent, portable.Transparent) << "round " << round;
  }
  std::array<TColor, 16> white;
  // 248, 252 and 248 are what the decoder shows for full 5-, 6- and 5-bit channels, so widening
  // has to bring them back to 255. Alpha 127 passes through as it is but lies just below the
  // limit, so all 16 pixels are marked, one bit in each 2-bit field.
  white.fill({248, 252, 248, 127});
  const image::TSquishBlock widened = image::ToSquishPortable(white);
  EXPECT_EQ(widened.Rgba[0], 255);
  EXPECT_EQ(widened.Rgba[1], 255);
  EXPECT_EQ(widened.Rgba[2], 255);
  EXPECT_EQ(widened.Rgba[3], 127);
  EXPECT_EQ(widened.Transparent, 0x55555555u);
}

TEST(NearestEntriesTest, TheSse2FormFindsWhatThePortableOneFinds) {
  // Random palettes and pixels, some palettes with equal entries (ties) and pixels on an entry,
  // in both modes.
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    image::TPalette palette;
    palette.ThreeColours = round % 3 == 0;
    for (std::uint32_t& entry : palette.Entries) entry = rng() | image::AlphaMask;
    if (round % 5 == 0) palette.Entries[2] = palette.Entries[1];
    std::array<TColor, 16> pixels;
    for (TColor& p : pixels) {
      p = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
           static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())};
      if (rng() % 4 == 0) {
        const TColor on = image::ColourOf(palette.Entries[rng() % 4]);
        p.B = on.B;
        p.G = on.G;
        p.R = on.R;
      }
    }
    ASSERT_EQ(image::NearestEntriesSse2(palette, pixels),
              image::NearestEntriesPortable(palette, pixels))
        << "round " << round;
  }
}
#endif

TEST(EncodeBlocksTest, FiveEditedRoundTripsLeaveTheOtherPixelsWhereTheyWere) {
  constexpr std::uint16_t width = 64, height = 48;
  for (const std::uint16_t format : {FormatDXT1, FormatDXT5}) {
    for (const bool keepBlocks : {false, true}) {
      SCOPED_TRACE(std::to_string(format) + (keepBlocks ? " keeping blocks" : " encoding all"));
      TRaster painting = Painting(width, height);
      std::vector<std::uint8_t> blocks = image::EncodeBlocks(painting, format, {}).Bytes;
      TRaster start = Decoded(format, width, height, blocks);
      TRaster current = Copy(start);
      std::vector<bool> edited(std::size_t{width} * height, false);
      for (int round = 0; round < 5; ++round) {
        // The edits land at (7,5), (20,14), (33,23), (46,32) and (59,41), inside the 64 x 48
        // picture and each in a different block.
        const std::size_t x = 7 + 13 * round, y = 5 + 9 * round;
        current.Row(y)[x] = {1, 2, 250, 255};
        edited[y * width + x] = true;
        const image::TEncodedBlocks encoded =
            keepBlocks ? image::EncodeBlocks(current, format, {}, blocks.data(), blocks.size())
                       : image::EncodeBlocks(current, format, {});
        if (keepBlocks) {
          // Before the edit the picture was the exact decode of `blocks`, so one changed pixel can
          // cost only the block that holds it.
          EXPECT_EQ(encoded.BlocksKept, encoded.BlockCount - 1);
          for (std::size_t k = 0; k < encoded.BlockCount; ++k) {
            const std::size_t bx = k % (width / 4), by = k / (width / 4);
            const bool changedBlock = bx == x / 4 && by == y / 4;
            const bool same =
                std::memcmp(&blocks[k * BlockBytes(format)], &encoded.Bytes[k * BlockBytes(format)],
                            BlockBytes(format)) == 0;
            EXPECT_TRUE(changedBlock || same) << "block " << k;
          }
        }
        blocks = encoded.Bytes;
        // The next round starts from what this one decoded to, so losses that build up from round
        // to round show in the sums below.
        current = Decoded(format, width, height, blocks);
      }
      double sum[4] = {};
      std::size_t others = 0;
      for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
          if (edited[y * width + x]) continue;
          // Measured against the first decoded picture, not the painting, so the loss of the first
          // encoding does not count. The edited pixels are skipped, and the mean change over the
          // other 3067 may be at most half a step in each channel.
          const TColor a = start.Row(y)[x], b = current.Row(y)[x];
          sum[0] += std::abs(a.B - b.B), sum[1] += std::abs(a.G - b.G);
          sum[2] += std::abs(a.R - b.R), sum[3] += std::abs(a.A - b.A);
          ++others;
        }
      }
      for (int channel = 0; channel < 4; ++channel) {
        EXPECT_LE(sum[channel] / others, 0.5) << "channel " << channel;
      }
    }
  }
}

TEST(EncodeBlocksTest, Dxt1MakesAlphaBelow128Transparent) {
  for (const TQuality quality : {TQuality::Fast, TQuality::Normal, TQuality::Best}) {
    TRaster picture(4, 4, 4, 4);
    for (std::size_t k = 0; k < 16; ++k) {
      // One alpha per row: 127 and 128 on the two sides of the limit, then the extremes 0 and 255.
      // The single block has to hold transparent and opaque pixels together.
      const std::uint8_t alpha = k < 4 ? 127 : k < 8 ? 128 : k < 12 ? 0 : 255;
      picture.Row(k / 4)[k % 4] = {200, 100, 50, alpha};
    }
    TEncodeOptions options;
    options.Quality = quality;
    TRaster decoded =
        Decoded(FormatDXT1, 4, 4, image::EncodeBlocks(picture, FormatDXT1, options).Bytes);
    for (std::size_t k = 0; k < 16; ++k) {
      SCOPED_TRACE(k);
      const TColor p = decoded.Row(k / 4)[k % 4];
      EXPECT_EQ(p.A, picture.Row(k / 4)[k % 4].A < 128 ? 0 : 255);
    }
  }
}

TEST(EncodeBlocksTest, KeepsTheOldBytesOfEveryBlockThatDecodesToThePicture) {
  // 8 x 6 blocks either way; in the padded grid the last column and row are covered in part.
  const struct {
    TBlockGrid Grid;
    std::uint16_t Width, Height;
  } grids[] = {{TBlockGrid::Whole, 32, 24}, {TBlockGrid::Padded, 30, 22}};
  for (const std::uint16_t format : {FormatDXT1, FormatDXT5}) {
    for (const auto& g : grids) {
      SCOPED_TRACE(std::to_string(format) + " " + std::to_string(g.Width));
      TEncodeOptions options;
      options.Grid = g.Grid;
      // Random blocks, which an encoder would mostly write otherwise: all are kept.
      const std::vector<std::uint8_t> old = RandomBytes(8 * 6 * BlockBytes(format), 7);
      TRaster picture = image::DecodeBlocks(format, g.Width, g.Height, g.Grid, old.data());
      if (format == FormatDXT1) {
        // What DXT1 cannot hold does not count: colour under transparency, partial opacity.
        for (std::size_t y = 0; y < g.Height; ++y) {
          for (std::size_t x = 0; x < g.Width; ++x) {
            TColor& p = picture.Row(y)[x];
            // Transparent pixels get an arbitrary colour and an alpha still below 128, opaque ones
            // an alpha from 128 up, so every pixel stays on its side of the limit and all blocks
            // must still count as unchanged.
            p = p.A == 0 ? TColor{9, 99, 199, static_cast<std::uint8_t>(x % 128)}
                         : TColor{p.B, p.G, p.R, static_cast<std::uint8_t>(128 + y)};
          }
        }
      }
      image::TEncodedBlocks encoded =
          image::EncodeBlocks(picture, format, options, old.data(), old.size());
      EXPECT_EQ(encoded.BlocksKept, 48u);
      EXPECT_EQ(encoded.Bytes, old);

      // One pixel changed, one block encoded; a short old payload leaves the blocks past it new.
      TColor& pixel = picture.Row(13)[21];
      // Flipping the top bit moves green by 128, and full alpha makes the pixel opaque, so the
      // colour change counts in DXT1 too even where the pixel was transparent.
      pixel.G = static_cast<std::uint8_t>(pixel.G ^ 0x80);
      pixel.A = 255;
      const std::size_t changed = 3 * 8 + 5;
      encoded = image::EncodeBlocks(picture, format, options, old.data(), old.size());
      EXPECT_EQ(encoded.BlocksKept, 47u);
      // The 3 spare bytes are not a whole block, so only 40 old blocks can be reused. Block 29 is
      // among them and changed, which leaves 39.
      encoded =
          image::EncodeBlocks(picture, format, options, old.data(), 40 * BlockBytes(format) + 3);
      EXPECT_EQ(encoded.BlocksKept, 39u);
      for (std::size_t k = 0; k < 48; ++k) {
        const bool same =
            std::memcmp(&old[k * BlockBytes(format)], &encoded.Bytes[k * BlockBytes(format)],
                        BlockBytes(format)) == 0;
        // Blocks from 40 on are not checked against the old bytes: they are encoded anew, and the
        // result may or may not match.
        if (k == changed) {
          EXPECT_FALSE(same);
        } else if (k < 40) {
          EXPECT_TRUE(same) << "block " << k;
        }
      }

      // The old blocks' picture, decoded before, gives the same as decoding each old block.
      const TRaster oldPicture = image::DecodeBlocks(format, g.Width, g.Height, g.Grid, old.data());
      TEncodeOptions withPicture = options;
      // Only the address is stored, so oldPicture has to outlive the calls that use these options.
      // It shows all 48 blocks even in the run with short bytes, where equal results prove that
      // the byte count still limits what is kept.
      withPicture.OldPicture = &oldPicture;
      for (const std::size_t bytes : {old.size(), 40 * BlockBytes(format) + 3}) {
        const image::TEncodedBlocks decodedHere =
            image::EncodeBlocks(picture, format, options, old.data(), bytes);
        const image::TEncodedBlocks decodedBefore =
            image::EncodeBlocks(picture, format, withPicture, old.data(), bytes);
        EXPECT_EQ(decodedBefore.Bytes, decodedHere.Bytes);
        EXPECT_EQ(decodedBefore.BlocksKept, decodedHere.BlocksKept);
      }
    }
  }
}

TEST(EncodeBlocksTest, ADxt5BlockKeepsTheHalfWhosePixelsDidNotChange) {
  // The colours edited in the first four block columns, the alphas in the others: each block
  // keeps its other half as it was, and its new half is the one an encoding anew gives.
  const struct {
    TBlockGrid Grid;
    std::uint16_t Width, Height;
  } grids[] = {{TBlockGrid::Whole, 32, 24}, {TBlockGrid::Padded, 30, 22}};
  for (const auto& g : grids) {
    for (const TQuality quality : {TQuality::Fast, TQuality::Normal, TQuality::Best}) {
      SCOPED_TRACE(std::to_string(g.Width) + " quality " + std::to_string(int(quality)));
      TEncodeOptions options;
      options.Grid = g.Grid;
      options.Quality = quality;
      TRaster painting = Painting(g.Width, g.Height);
      const std::vector<std::uint8_t> old =
          image::EncodeBlocks(painting, FormatDXT5, options).Bytes;
      TRaster picture = image::DecodeBlocks(FormatDXT5, g.Width, g.Height, g.Grid, old.data());
      const TRaster oldPicture = Copy(picture);
      // Noise for the colours, where libsquish's own indices are often not the nearest.
      const std::vector<std::uint8_t> noise = RandomBytes(3u * g.Width * g.Height, 3);
      for (std::size_t y = 0; y < g.Height; ++y) {
        for (std::size_t x = 0; x < g.Width; ++x) {
          TColor& p = picture.Row(y)[x];
          const std::uint8_t* n = &noise[3 * (y * g.Width + x)];
          if (x < 16 && y < 4) {
            // A flat colour of the green levels libsquish's fit once missed: the exact fit's.
            p = {40, static_cast<std::uint8_t>(44 + 4 * (x / 4)), 248, p.A};
          } else if (x < 16) {
            p = {n[0], n[1], static_cast<std::uint8_t>(n[2] | 1), p.A};  // R changes
          } else {
            p.A ^= 0x30;
          }
        }
      }
      const std::vector<std::uint8_t> anew =
          image::EncodeBlocks(picture, FormatDXT5, options).Bytes;
      TEncodeOptions withPicture = options;
      withPicture.OldPicture = &oldPicture;
      for (const TEncodeOptions& o : {options, withPicture}) {
        const image::TEncodedBlocks encoded =
            image::EncodeBlocks(picture, FormatDXT5, o, old.data(), old.size());
        EXPECT_EQ(encoded.BlocksKept, 0u);
        for (std::size_t k = 0; k < encoded.BlockCount; ++k) {
          const bool coloursEdited = k % 8 < 4;
          const std::size_t kept = coloursEdited ? 0 : 8, fresh = coloursEdited ? 8 : 0;
          EXPECT_EQ(std::memcmp(&encoded.Bytes[16 * k + kept], &old[16 * k + kept], 8), 0)
              << "block " << k;
          EXPECT_EQ(std::memcmp(&encoded.Bytes[16 * k + fresh], &anew[16 * k + fresh], 8), 0)
              << "block " << k;
        }
      }
    }
  }
}

TEST(EncodeBlocksTest, GivesTheSameBytesOnAnyNumberOfThreads) {
  TRaster painting = Painting(96, 64);
  for (const std::uint16_t format : {FormatDXT1, FormatDXT5}) {
    for (const TQuality quality : {TQuality::Fast, TQuality::Normal, TQuality::Best}) {
      TEncodeOptions options;
      options.Quality = quality;
      const std::vector<std::uint8_t> alone = image::EncodeBlocks(painting, format, options).Bytes;
      // The reference above uses the default thread setting. 96 x 64 pixels make 16 rows of 24
      // blocks, so 64 threads are more than there are block rows, and 3 does not divide the rows
      // evenly.
      for (const unsigned threads : {1u, 3u, 8u, 64u}) {
        SCOPED_TRACE(std::to_string(format) + " threads " + std::to_string(threads));
        options.Threads = threads;
        EXPECT_EQ(image::EncodeBlocks(painting, format, options).Bytes, alone);
      }
    }
  }
}

TEST(EncodeBlocksTest, FitsTheBlocksOfEachGridToThePixelsTheyCover) {
  // The two colours of a block and a transparent pixel (black in DXT1, of a block colour in DXT5)
  // decode exactly, so a faithful encoding gives back the very pixels; sides not a multiple of 4
  // among them.
  const TColor red{0, 0, 248, 255}, green{0, 252, 0, 255};
  const std::pair<std::uint16_t, std::uint16_t> sizes[] = {{1, 1}, {3, 5}, {4, 4}, {17, 9}, {8, 2}};
  for (const std::uint16_t format : {FormatDXT1, FormatDXT5}) {
    for (const auto& [width, height] : sizes) {
      SCOPED_TRACE(std::to_string(format) + " " + std::to_string(width) + "x" +
                   std::to_string(height));
      TRaster picture(width, height, width, height);
      for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
          // DXT1 has only black for its transparent entry. DXT5 keeps a colour under alpha 0, so
          // the clear pixel reuses red and the block still needs no more than two colours.
          const TColor clear = format == FormatDXT1 ? TColor{} : TColor{0, 0, 248, 0};
          picture.Row(y)[x] = (x * y) % 3 == 1 ? clear : (x + y) % 2 == 0 ? red : green;
        }
      }
      for (const TBlockGrid grid : {TBlockGrid::Whole, TBlockGrid::Padded}) {
        TEncodeOptions options;
        options.Grid = grid;
        const image::TEncodedBlocks encoded = image::EncodeBlocks(picture, format, options);
        const bool padded = grid == TBlockGrid::Padded;
        // The whole grid rounds down and the padded one up: 17x9 gives 4 x 2 or 5 x 3 blocks. For
        // 1x1 the whole grid is empty, so the encoder must return no bytes at all.
        const std::size_t across = padded ? (width + 3) / 4 : width / 4;
        const std::size_t down = padded ? (height + 3) / 4 : height / 4;
        ASSERT_EQ(encoded.BlockCount, across * down);
        ASSERT_EQ(encoded.Bytes.size(), across * down * BlockBytes(format));
        TRaster decoded = image::DecodeBlocks(format, width, height, grid, encoded.Bytes.data());
        for (std::size_t y = 0; y < height; ++y) {
          for (std::size_t x = 0; x < width; ++x) {
            const bool covered = padded || (x < 4 * across && y < 4 * down);
            // Pixels past the last whole block have no data, so they are expected to decode as all
            // zeros.
            const TColor want = covered ? picture.Row(y)[x] : TColor{};
            const TColor got = decoded.Row(y)[x];
            EXPECT_TRUE(want.B == got.B && want.G == got.G && want.R == got.R && want.A == got.A)
                << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(EncodeBlocksTest, RefusesOtherFormats) {
  TRaster picture(4, 4, 4, 4);
  // The message gives the format number in hexadecimal without a prefix.
  EXPECT_EQ(CaptureError([&] { image::EncodeBlocks(picture, 0x206, {}); }).Message,
            "Unsupported format(206)");
}

TEST(PsnrTest, MeasuresAllFourChannels) {
  TRaster a(8, 4, 0, 0), b(8, 4, 0, 0);  // all 0
  // Equal pictures have a mean square of 0, for which the measure is defined as infinite.
  EXPECT_EQ(image::Psnr(a, b), std::numeric_limits<double>::infinity());
  b.Row(3)[5].A = 16;  // mean square 256 / (32 pixels x 4 channels) = 2
  EXPECT_NEAR(image::Psnr(a, b), 10 * std::log10(255.0 * 255.0 / 2.0), 1e-9);
  TRaster c(8, 2, 0, 0);
  // The second argument is the one the message calls the image, the first the texture.
  EXPECT_EQ(CaptureError([&] { image::Psnr(a, c); }).Message, "Image is 8x2, texture is 8x4");
  // Black against white on a large picture: the largest sum there is, exactly 0 dB.
  TRaster black(1024, 1024, 0, 0), white(1024, 1024, 0, 0);
  for (std::size_t y = 0; y < 1024; ++y) std::memset(static_cast<void*>(white.Row(y)), 255, 4096);
  EXPECT_EQ(image::Psnr(black, white), 0.0);
}

}  // namespace
