#include "image/encode.h"

#include <squish.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "base/bytes.h"
#include "base/errors.h"
#include "cache/catalogue.h"
#include "image/dxt.h"
#include "image/encode_steps.h"
#include "image/read_image.h"

#if MORVEX_SSE2_STEPS
#include <emmintrin.h>
#endif

namespace image {
namespace {

constexpr std::uint8_t Dxt1TransparentBelow = 128;  // libsquish's own threshold, checked by a test
static_assert(Dxt1TransparentBelow == 128, "the SSE2 form reads the top bit of alpha");

const TColor* RowOf(const TRaster& raster, std::size_t y) {
  return raster.BottomUp() + (raster.Height() - 1 - y) * std::size_t{raster.Width()};
}

// 248 (31 shifted) becomes 255, 252 (63 shifted) becomes 255: this tool's palette laid onto
// libsquish's, which widens by replication. The map is linear, so the thirds between the two
// colours of a block land where libsquish expects them too.
constexpr std::uint8_t Widen(unsigned value, unsigned top) {
  return static_cast<std::uint8_t>(std::min(255u, (value * 255u + top / 2u) / top));
}

struct TWidening {
  std::array<std::uint8_t, 256> RedBlue;
  std::array<std::uint8_t, 256> Green;
};

constexpr TWidening MakeWidening() {
  TWidening w{};
  for (unsigned v = 0; v < 256; ++v) {
    w.RedBlue[v] = Widen(v, 248);
    w.Green[v] = Widen(v, 252);
  }
  return w;
}

constexpr TWidening Widening = MakeWidening();

struct TBlockSource {
  std::array<TColor, 16> Pixels{};  // as the raster holds them
  int Mask = 0;                     // bit 4 * row + column: the pixel lies inside the raster
};

TBlockSource GatherBlock(const TRaster& raster, std::size_t bx, std::size_t by) {
  TBlockSource block;
  if (4 * bx + 4 <= raster.Width() && 4 * by + 4 <= raster.Height()) {
    // Inside the raster (nearly every block): four row pieces, every pixel there.
    for (std::size_t r = 0; r < 4; ++r) {
      std::memcpy(&block.Pixels[4 * r], RowOf(raster, 4 * by + r) + 4 * bx, 4 * sizeof(TColor));
    }
    block.Mask = 0xFFFF;
    return block;
  }
  for (std::size_t r = 0; r < 4; ++r) {
    const std::size_t y = 4 * by + r;
    if (y >= raster.Height()) break;
    const TColor* row = RowOf(raster, y);
    for (std::size_t c = 0; c < 4; ++c) {
      const std::size_t x = 4 * bx + c;
      if (x >= raster.Width()) break;
      block.Pixels[4 * r + c] = row[x];
      block.Mask |= 1 << (4 * r + c);
    }
  }
  return block;
}

bool SamePixel(TColor decoded, TColor wanted, bool dxt1) {
  if (dxt1) {
    if (wanted.A < Dxt1TransparentBelow) return decoded.A == 0;
    wanted.A = 255;
  }
  return decoded.B == wanted.B && decoded.G == wanted.G && decoded.R == wanted.R &&
         decoded.A == wanted.A;
}

// Whether the block's pixels in both pictures are the same bytes; a block of the whole-block grid
// lies inside both.
bool SameRows(const TRaster& a, const TRaster& b, std::size_t bx, std::size_t by,
              std::size_t across, std::size_t down) {
  if (bx >= across || by >= down) return false;
  for (std::size_t r = 0; r < 4; ++r) {
    if (std::memcmp(RowOf(a, 4 * by + r) + 4 * bx, RowOf(b, 4 * by + r) + 4 * bx,
                    4 * sizeof(TColor)) != 0) {
      return false;
    }
  }
  return true;
}

// What of the block the old bytes already give, where the mask has a pixel. A DXT5 block is two
// halves that decode apart, its alphas and its colours; a DXT1 block is one whole.
enum TOldParts : int { NoPart = 0, OldColours = 1, OldAlphas = 2, OldWhole = 3 };

TOldParts OldPartsOf(const std::array<TColor, 16>& decoded, const TBlockSource& block, bool dxt1) {
  bool colours = true, alphas = true;
  for (int k = 0; k < 16; ++k) {
    if ((block.Mask >> k & 1) == 0) continue;
    const TColor d = decoded[k], p = block.Pixels[k];
    if (dxt1) {
      if (!SamePixel(d, p, true)) return NoPart;
      continue;
    }
    colours = colours && d.B == p.B && d.G == p.G && d.R == p.R;
    alphas = alphas && d.A == p.A;
  }
  return static_cast<TOldParts>((colours ? OldColours : 0) | (alphas ? OldAlphas : 0));
}

// The parts the old picture, decoded before, shows of the block.
TOldParts OldPartsInPicture(const TRaster& old, const TBlockSource& block, std::size_t bx,
                            std::size_t by, bool dxt1) {
  return OldPartsOf(GatherBlock(old, bx, by).Pixels, block, dxt1);
}

// The parts the old block `old` decodes to.
TOldParts OldPartsInBlock(const std::uint8_t* old, const TBlockSource& block, bool dxt1) {
  std::array<TColor, 16> decoded;
  if (dxt1) {
    DecodeDXT1Block(old, decoded.data(), 4, false);
  } else {
    DecodeDXT5Block(old, decoded.data(), 4, false);
  }
  return OldPartsOf(decoded, block, dxt1);
}

// Bit k of the low 16 bits moved to bit 2k.
constexpr std::uint32_t Spread(std::uint32_t bits) {
  bits = (bits | bits << 8) & 0x00FF00FF;
  bits = (bits | bits << 4) & 0x0F0F0F0F;
  bits = (bits | bits << 2) & 0x33333333;
  return (bits | bits << 1) & 0x55555555;
}
static_assert(Spread(0xFFFF) == 0x55555555 && Spread(0x8001) == 0x40000001, "bit k to bit 2k");

// libsquish chose the colours and indices on its own scale; with the colours kept, each pixel
// takes the index whose colour in this tool's palette lies nearest (libsquish's index where it is
// among the nearest), which can only lower the error of the decoded block.
// `transparent`: the pixels libsquish made transparent (bit 2k for pixel k), none for DXT5.
void RefitIndices(std::uint8_t* colourBlock, const TBlockSource& block, bool dxt1,
                  std::uint32_t transparent) {
  // The palette as this tool's decoder builds it (image/dxt.cpp): the endpoints widened by
  // shifting, the thirds (or, in DXT1's three-colour mode, the half) in integer division, each
  // channel apart. In the three-colour mode the last entry is transparent, and only pixels
  // libsquish made transparent may take it.
  const std::uint16_t c0 = base::GetLe16(colourBlock);
  const std::uint16_t c1 = base::GetLe16(colourBlock + 2);
  const int e0[3] = {(c0 & 0x1F) << 3, (c0 >> 5 & 0x3F) << 2, (c0 >> 11) << 3};  // B, G, R
  const int e1[3] = {(c1 & 0x1F) << 3, (c1 >> 5 & 0x3F) << 2, (c1 >> 11) << 3};
  TRefitPalette palette;
  palette.ThreeColours = dxt1 && c0 <= c1;
  const bool threeColours = palette.ThreeColours;
  for (int c = 0; c < 3; ++c) {
    palette.Colours[0][c] = e0[c];
    palette.Colours[1][c] = e1[c];
    palette.Colours[2][c] = threeColours ? (e0[c] + e1[c]) / 2 : (2 * e0[c] + e1[c]) / 3;
    palette.Colours[3][c] = threeColours ? 0 : (e0[c] + 2 * e1[c]) / 3;
  }
#if MORVEX_SSE2_STEPS
  const TNearestEntries among = NearestEntriesSse2(palette, block.Pixels);
#else
  const TNearestEntries among = NearestEntriesPortable(palette, block.Pixels);
#endif

  // Pixels whose index stays libsquish's: outside the raster, or transparent (libsquish chose 3).
  const std::uint32_t fixed =
      (block.Mask == 0xFFFF ? 0 : Spread(~static_cast<std::uint32_t>(block.Mask) & 0xFFFF)) |
      transparent;
  // Pixel k's index lies at bits 2k to 2k + 1 of the four index bytes: libsquish's where it is
  // among the nearest (mostly so), else the first of the nearest. All 16 at once, with one bit
  // per pixel at bit 2k of each mask.
  constexpr std::uint32_t Low = 0x55555555;
  const std::uint32_t given = base::GetLe32(colourBlock + 4);
  const std::uint32_t ownLow = given & Low, ownHigh = given >> 1 & Low;
  const std::uint32_t keep = fixed | (~ownLow & ~ownHigh & among[0]) |
                             (ownLow & ~ownHigh & among[1]) | (~ownLow & ownHigh & among[2]) |
                             (ownLow & ownHigh & among[3]);
  const std::uint32_t first1 = among[1] & ~among[0];
  const std::uint32_t first2 = among[2] & ~among[0] & ~among[1];
  const std::uint32_t first3 = Low & ~among[0] & ~among[1] & ~among[2];
  const std::uint32_t first = (first1 | first3) | (first2 | first3) << 1;
  const std::uint32_t keepBoth = keep | keep << 1;
  const std::uint32_t chosen = (given & keepBoth) | (first & ~keepBoth);
  base::PutLe32(colourBlock + 4, chosen);
}

TSquishBlock ToSquish(const TBlockSource& block) {
#if MORVEX_SSE2_STEPS
  return ToSquishSse2(block.Pixels);
#else
  return ToSquishPortable(block.Pixels);
#endif
}

// `fit`: libsquish's colour fit.
void EncodeBlock(const TBlockSource& block, bool dxt1, int fit, std::uint8_t* out) {
  const TSquishBlock squishBlock = ToSquish(block);
  squish::CompressMasked(squishBlock.Rgba.data(), block.Mask, out,
                         (dxt1 ? squish::kDxt1 : squish::kDxt5) | fit);
  RefitIndices(dxt1 ? out : out + 8, block, dxt1, dxt1 ? squishBlock.Transparent : 0);
}

// A DXT5 block's colour half alone, into out + 8: libsquish fits DXT3's colours as it fits
// DXT5's (a test holds it to the same bytes), and DXT3's own alpha costs next to nothing.
void EncodeColourHalf(const TBlockSource& block, int fit, std::uint8_t* out) {
  const TSquishBlock squishBlock = ToSquish(block);
  std::uint8_t dxt3[16];
  squish::CompressMasked(squishBlock.Rgba.data(), block.Mask, dxt3, squish::kDxt3 | fit);
  std::memcpy(out + 8, dxt3 + 8, 8);
  RefitIndices(out + 8, block, false, 0);
}

// A DXT5 block's alpha half alone, into out: libsquish's BC4 fits its one channel, given as red,
// as DXT5 fits alpha (a test holds it to the same bytes).
void EncodeAlphaHalf(const TBlockSource& block, std::uint8_t* out) {
  std::array<squish::u8, 64> red{};
  for (int k = 0; k < 16; ++k) red[4 * k] = block.Pixels[k].A;
  squish::CompressMasked(red.data(), block.Mask, out, squish::kBc4);
}

int FitOf(TQuality quality) {
  return quality == TQuality::Fast   ? squish::kColourRangeFit
         : quality == TQuality::Best ? squish::kColourIterativeClusterFit
                                     : squish::kColourClusterFit;
}

struct TGridSize {
  std::size_t Across;
  std::size_t Down;
};

TGridSize GridOf(std::uint16_t width, std::uint16_t height, TBlockGrid grid) {
  if (grid == TBlockGrid::Whole) return {width / 4u, height / 4u};
  return {(width + 3u) / 4u, (height + 3u) / 4u};
}

}  // namespace

TEncodedBlocks EncodeBlocks(const TRaster& raster, std::uint16_t format,
                            const TEncodeOptions& options, const std::uint8_t* oldBlocks,
                            std::size_t oldBytes) {
  const std::size_t blockBytes = BlockBytesOf(format);  // the format is checked there
  const bool dxt1 = format == cache::FormatDXT1;
  const int fit = FitOf(options.Quality);
  const TGridSize grid = GridOf(raster.Width(), raster.Height(), options.Grid);
  const std::size_t oldCount = oldBlocks != nullptr ? oldBytes / blockBytes : 0;

  TEncodedBlocks encoded;
  encoded.BlockCount = grid.Across * grid.Down;
  base::SizeTo([&] { encoded.Bytes.resize(encoded.BlockCount * blockBytes); });

  // Each block depends on its own pixels alone, so rows may go to any thread in any order.
  // The picture decoded before stands for the old blocks of the whole-block grid only.
  const TRaster* oldPicture = options.Grid == TBlockGrid::Whole && options.OldPicture != nullptr &&
                                      options.OldPicture->Width() == raster.Width() &&
                                      options.OldPicture->Height() == raster.Height()
                                  ? options.OldPicture
                                  : nullptr;
  std::atomic<std::size_t> nextRow{0};
  std::atomic<std::size_t> kept{0};
  auto work = [&] {
    std::size_t keptHere = 0;
    for (std::size_t by; (by = nextRow.fetch_add(1, std::memory_order_relaxed)) < grid.Down;) {
      for (std::size_t bx = 0; bx < grid.Across; ++bx) {
        const std::size_t k = by * grid.Across + bx;
        std::uint8_t* out = encoded.Bytes.data() + k * blockBytes;
        // Pixels equal to the old picture's keep the block at once, unread; only the others are
        // gathered, for the finer tests and for the encoder.
        const std::uint8_t* old = k < oldCount ? oldBlocks + k * blockBytes : nullptr;
        TOldParts parts = old != nullptr && oldPicture != nullptr &&
                                  SameRows(raster, *oldPicture, bx, by, grid.Across, grid.Down)
                              ? OldWhole
                              : NoPart;
        TBlockSource block;
        if (parts != OldWhole) {
          block = GatherBlock(raster, bx, by);
          if (old != nullptr) {
            parts = oldPicture != nullptr ? OldPartsInPicture(*oldPicture, block, bx, by, dxt1)
                                          : OldPartsInBlock(old, block, dxt1);
          }
        }
        switch (parts) {
          case OldWhole:
            std::copy_n(old, blockBytes, out);
            ++keptHere;
            break;
          case OldAlphas:  // the colours changed, the alphas did not: DXT5's first half stays
            std::copy_n(old, 8, out);
            EncodeColourHalf(block, fit, out);
            break;
          case OldColours:
            std::copy_n(old + 8, 8, out + 8);
            EncodeAlphaHalf(block, out);
            break;
          case NoPart:
            EncodeBlock(block, dxt1, fit, out);
            break;
        }
      }
    }
    kept.fetch_add(keptHere, std::memory_order_relaxed);
  };

  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min<std::size_t>(options.Threads, grid.Down);
  try {
    helpers.reserve(wanted > 1 ? wanted - 1 : 0);
    for (std::size_t i = 1; i < wanted; ++i) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked: the ones running and this one share the rows.
  } catch (const std::bad_alloc&) {
  }
  work();
  for (std::thread& t : helpers) t.join();
  encoded.BlocksKept = kept.load();
  return encoded;
}

TRaster DecodeBlocks(std::uint16_t format, std::uint16_t width, std::uint16_t height,
                     TBlockGrid grid, const std::uint8_t* blocks) {
  const std::size_t blockBytes = BlockBytesOf(format);
  const TRowDecoder decodeRow = format == cache::FormatDXT1 ? DecodeDXT1Blocks : DecodeDXT5Blocks;
  const TGridSize size = GridOf(width, height, grid);
  const std::size_t coveredWidth = std::min<std::size_t>(4 * size.Across, width);
  const std::size_t coveredHeight = std::min<std::size_t>(4 * size.Down, height);
  TRaster raster(width, height, coveredWidth, coveredHeight);
  if (4 * size.Across <= width && 4 * size.Down <= height) {
    // Every block lies inside (always so in the whole-block grid): straight into the rows.
    for (std::size_t by = 0; by < size.Down; ++by) {
      decodeRow(blocks + by * size.Across * blockBytes, size.Across, raster.Row(4 * by),
                raster.RowStep(), false);
    }
    return raster;
  }
  // Blocks reach past the raster: one block row at a time into a strip of four full rows, then
  // the rows that lie inside.
  std::vector<TColor> strip;
  base::SizeTo([&] { strip.resize(16 * size.Across); });
  const std::ptrdiff_t stripStep = static_cast<std::ptrdiff_t>(4 * size.Across);
  for (std::size_t by = 0; by < size.Down; ++by) {
    decodeRow(blocks + by * size.Across * blockBytes, size.Across, strip.data(), stripStep, false);
    for (std::size_t r = 0; r < 4 && 4 * by + r < height; ++r) {
      std::copy_n(strip.data() + r * 4 * size.Across, coveredWidth, raster.Row(4 * by + r));
    }
  }
  return raster;
}

double Psnr(const TRaster& a, const TRaster& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) {
    RequireImageSize({b.Width(), b.Height()}, a.Width(), a.Height());
  }
  const std::size_t count = std::size_t{a.Width()} * a.Height();
  // The four channels are bytes alike: summed byte by byte, in 32-bit parts that cannot
  // overflow (65536 squares of at most 255), so that the loop runs on whole vectors.
  const auto* pa = reinterpret_cast<const std::uint8_t*>(a.BottomUp());
  const auto* pb = reinterpret_cast<const std::uint8_t*>(b.BottomUp());
  constexpr std::size_t Part = 65536;
  const std::size_t bytes = 4 * count;
  std::uint64_t sum = 0;
  for (std::size_t start = 0; start < bytes; start += Part) {
    const std::size_t end = std::min(bytes, start + Part);
    std::uint32_t part = 0;
    for (std::size_t i = start; i < end; ++i) {
      const int d = pa[i] - pb[i];
      part += static_cast<std::uint32_t>(d * d);
    }
    sum += part;
  }
  if (sum == 0) return std::numeric_limits<double>::infinity();
  const double meanSquared = static_cast<double>(sum) / (4.0 * static_cast<double>(count));
  return 10.0 * std::log10(255.0 * 255.0 / meanSquared);
}

TSquishBlock ToSquishPortable(const std::array<TColor, 16>& pixels) {
  TSquishBlock out;
  out.Transparent = 0;
  for (int k = 0; k < 16; ++k) {
    const TColor p = pixels[k];
    out.Rgba[4 * k + 0] = Widening.RedBlue[p.R];
    out.Rgba[4 * k + 1] = Widening.Green[p.G];
    out.Rgba[4 * k + 2] = Widening.RedBlue[p.B];
    out.Rgba[4 * k + 3] = p.A;
    out.Transparent |= static_cast<std::uint32_t>(p.A < Dxt1TransparentBelow) << (2 * k);
  }
  return out;
}

TNearestEntries NearestEntriesPortable(const TRefitPalette& palette,
                                       const std::array<TColor, 16>& pixels) {
  TNearestEntries nearestTo{};
  for (int k = 0; k < 16; ++k) {
    // Each pixel's four distances stay in registers.
    const TColor p = pixels[k];
    int d[4];
    for (int i = 0; i < 4; ++i) {
      const int db = palette.Colours[i][0] - p.B, dg = palette.Colours[i][1] - p.G,
                dr = palette.Colours[i][2] - p.R;
      d[i] = db * db + dg * dg + dr * dr;
    }
    if (palette.ThreeColours) d[3] = INT_MAX;
    const int n01 = d[0] < d[1] ? d[0] : d[1], n23 = d[2] < d[3] ? d[2] : d[3];
    const int nearest = n01 < n23 ? n01 : n23;
    for (int i = 0; i < 4; ++i) {
      nearestTo[i] |= static_cast<std::uint32_t>(d[i] == nearest) << (2 * k);
    }
  }
  return nearestTo;
}

#if MORVEX_SSE2_STEPS
namespace {

constexpr std::array<std::uint32_t, 16> MakeSpreadFour() {
  std::array<std::uint32_t, 16> spread{};
  for (std::uint32_t bits = 0; bits < 16; ++bits) spread[bits] = Spread(bits);
  return spread;
}

constexpr std::array<std::uint32_t, 16> SpreadFour = MakeSpreadFour();  // four bits, spread

// Four pixels' 32 bits each split for 16-bit lanes: B and R in the two halves of one, and G alone
// (its upper half 0).
struct TSplitPixels {
  __m128i BlueRed;
  __m128i Green;
};

TSplitPixels SplitFour(const TColor* four) {
  const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(four));
  return {_mm_and_si128(pixels, _mm_set1_epi32(0x00FF00FF)),
          _mm_and_si128(_mm_srli_epi32(pixels, 8), _mm_set1_epi32(0xFF))};
}

__m128i Min32(__m128i a, __m128i b) {
  const __m128i greater = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(greater, b), _mm_andnot_si128(greater, a));
}

}  // namespace

TSquishBlock ToSquishSse2(const std::array<TColor, 16>& pixels) {
  // Four pixels at a time, split (SplitFour). A colour v becomes x = 255 v + half the top;
  // x / 248 is (x / 8) / 31 and x / 252 is (x / 4) / 63, each a multiply by a reciprocal rounded
  // up and a shift, exact for every x there can be (a test goes through all values); then at most
  // 255, as Widen's min does.
  const __m128i alphaByte = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i top = _mm_set1_epi16(255);
  const __m128i by31 = _mm_set1_epi16(static_cast<short>(33826));  // 2^20 / 31, rounded up
  const __m128i by63 = _mm_set1_epi16(static_cast<short>(33289));  // 2^21 / 63, rounded up
  TSquishBlock out;
  std::uint32_t opaque = 0;
  for (int j = 0; j < 4; ++j) {
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels.data() + 4 * j));
    // The sign of each pixel's 32 bits is the top bit of its alpha.
    opaque |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(four))) << (4 * j);
    const TSplitPixels split = SplitFour(pixels.data() + 4 * j);
    const __m128i xBlueRed =
        _mm_add_epi16(_mm_mullo_epi16(split.BlueRed, top), _mm_set1_epi16(124));
    const __m128i xGreen = _mm_add_epi16(_mm_mullo_epi16(split.Green, top), _mm_set1_epi16(126));
    const __m128i wideBlueRed =
        _mm_min_epi16(_mm_srli_epi16(_mm_mulhi_epu16(_mm_srli_epi16(xBlueRed, 3), by31), 4), top);
    // Green's upper halves stay 0: (126 / 4) * 33289 >> 21 is 0.
    const __m128i wideGreen =
        _mm_min_epi16(_mm_srli_epi16(_mm_mulhi_epu16(_mm_srli_epi16(xGreen, 2), by63), 5), top);
    // R to the lowest byte and B to the third; G to the second; A as it was.
    const __m128i redBlue = _mm_shufflehi_epi16(
        _mm_shufflelo_epi16(wideBlueRed, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
    const __m128i rgba = _mm_or_si128(_mm_or_si128(redBlue, _mm_slli_epi32(wideGreen, 8)),
                                      _mm_and_si128(four, alphaByte));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.Rgba.data() + 16 * j), rgba);
  }
  out.Transparent = Spread(~opaque & 0xFFFF);
  return out;
}

TNearestEntries NearestEntriesSse2(const TRefitPalette& palette,
                                   const std::array<TColor, 16>& pixels) {
  // Four pixels at a time, split (SplitFour). The differences to an entry in 16-bit lanes (each
  // -255 to 255): one multiply-add squares and sums B's and R's, another G's (its upper half 0 -
  // 0).
  __m128i blueRed[4], green[4];
  for (int i = 0; i < 4; ++i) {
    blueRed[i] = _mm_set1_epi32(palette.Colours[i][0] | palette.Colours[i][2] << 16);
    green[i] = _mm_set1_epi32(palette.Colours[i][1]);
  }
  TNearestEntries nearestTo{};
  for (int j = 0; j < 4; ++j) {
    const TSplitPixels split = SplitFour(pixels.data() + 4 * j);
    __m128i d[4];
    for (int i = 0; i < 4; ++i) {
      const __m128i dbr = _mm_sub_epi16(split.BlueRed, blueRed[i]);
      const __m128i dg = _mm_sub_epi16(split.Green, green[i]);
      d[i] = _mm_add_epi32(_mm_madd_epi16(dbr, dbr), _mm_madd_epi16(dg, dg));
    }
    if (palette.ThreeColours) d[3] = _mm_set1_epi32(INT_MAX);
    const __m128i nearest = Min32(Min32(d[0], d[1]), Min32(d[2], d[3]));
    for (int i = 0; i < 4; ++i) {
      const int bits = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(d[i], nearest)));
      nearestTo[i] |= SpreadFour[bits] << (8 * j);
    }
  }
  return nearestTo;
}
#endif

}  // namespace image
