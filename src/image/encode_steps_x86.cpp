// The encoder's steps in SSE2, the baseline of every x86-64 processor: the compiler's flags
// target it already, so nothing here needs a check at run time.
#include "image/encode_steps.h"

#if MORVEX_SSE2_STEPS

#include <emmintrin.h>

#include <climits>

namespace image {
namespace {

static_assert(Dxt1TransparentBelow == 128, "ToSquishSse2 reads the top bit of alpha");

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

TSplitPixels SplitFour(const void* four) {
  const __m128i pixels = _mm_loadu_si128(static_cast<const __m128i*>(four));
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

TNearestEntries NearestEntriesSse2(const TPalette& palette, const std::array<TColor, 16>& pixels) {
  // Four pixels at a time, split (SplitFour). The differences to an entry in 16-bit lanes (each
  // -255 to 255): one multiply-add squares and sums B's and R's, another G's (its upper half 0 -
  // 0).
  // The entries' words lie in memory as pixels do: split alike, then each one across a vector.
  const TSplitPixels entries = SplitFour(palette.Entries);
  const __m128i blueRed[4] = {
      _mm_shuffle_epi32(entries.BlueRed, 0x00), _mm_shuffle_epi32(entries.BlueRed, 0x55),
      _mm_shuffle_epi32(entries.BlueRed, 0xAA), _mm_shuffle_epi32(entries.BlueRed, 0xFF)};
  const __m128i green[4] = {
      _mm_shuffle_epi32(entries.Green, 0x00), _mm_shuffle_epi32(entries.Green, 0x55),
      _mm_shuffle_epi32(entries.Green, 0xAA), _mm_shuffle_epi32(entries.Green, 0xFF)};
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

}  // namespace image

#endif
