// SSSE3 row decoders, and CanRunSsse3 at the end. Every kernel here carries the target attribute,
// so the file needs no special flags and the rest of the program stays runnable on processors
// without SSSE3; dxt.cpp calls in only after asking CanRunSsse3. The loops over blocks, rows and
// entries are unrolled on purpose: that keeps the tables in registers and doubled the speed.
#include "image/dxt_x86.h"

#if MORVEX_SSSE3_KERNELS

#include <immintrin.h>

#include <cstring>

#define MORVEX_SSSE3 __attribute__((target("ssse3"), always_inline)) inline

namespace image {
namespace {

// Colour tables are built for this many blocks at once, one block a 16-bit lane.
constexpr std::size_t Batch = 8;

// For each colour index byte (one row of four texels), the shuffle that picks each texel's 4-byte
// entry out of a 16-byte colour table.
struct TColourShuffles {
  alignas(16) std::uint8_t Control[256][16];
};

constexpr TColourShuffles MakeColourShuffles() {
  TColourShuffles s{};
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned c = 0; c < 4; ++c) {
      const unsigned entry = (b >> (2 * c)) & 3;
      for (unsigned k = 0; k < 4; ++k)
        s.Control[b][4 * c + k] = static_cast<std::uint8_t>(4 * entry + k);
    }
  }
  return s;
}

constexpr TColourShuffles ColourShuffles = MakeColourShuffles();

// Division as the high half of a 16-bit product: exact for x < 2^15 (by 3), 2^14 (by 5) and
// 13107 (by 7), far above the largest numerators here (765, 1275, 1785); the tests decode every
// endpoint pair to make sure.
MORVEX_SSSE3 __m128i DivideBy3(__m128i x) { return _mm_mulhi_epu16(x, _mm_set1_epi16(0x5556)); }
MORVEX_SSSE3 __m128i DivideBy5(__m128i x) { return _mm_mulhi_epu16(x, _mm_set1_epi16(0x3334)); }
MORVEX_SSSE3 __m128i DivideBy7(__m128i x) { return _mm_mulhi_epu16(x, _mm_set1_epi16(0x2493)); }

MORVEX_SSSE3 __m128i Select(__m128i mask, __m128i ifSet, __m128i ifClear) {
  return _mm_or_si128(_mm_and_si128(mask, ifSet), _mm_andnot_si128(mask, ifClear));
}

// Lanes hold 32-bit words; their low halves (as 16-bit lanes) of a and then b.
MORVEX_SSSE3 __m128i LowHalves(__m128i a, __m128i b) {
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                         _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}

MORVEX_SSSE3 __m128i HighHalves(__m128i a, __m128i b) {
  return _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
}

// Four 32-bit columns to four rows: in[e] holds entry e of blocks 0-3, out[j] the table of block j.
MORVEX_SSSE3 void Transpose(const __m128i in[4], __m128i out[4]) {
  const __m128i t0 = _mm_unpacklo_epi32(in[0], in[1]);
  const __m128i t1 = _mm_unpacklo_epi32(in[2], in[3]);
  const __m128i t2 = _mm_unpackhi_epi32(in[0], in[1]);
  const __m128i t3 = _mm_unpackhi_epi32(in[2], in[3]);
  out[0] = _mm_unpacklo_epi64(t0, t1);
  out[1] = _mm_unpackhi_epi64(t0, t1);
  out[2] = _mm_unpacklo_epi64(t2, t3);
  out[3] = _mm_unpackhi_epi64(t2, t3);
}

// The colour tables of eight blocks from their 5:6:5 endpoints c0, c1 (one block a lane): the
// palettes of PaletteOf (palette.h), which a test holds them to.
// `alpha` is the alpha byte of every entry (0xFF, or 0 when alpha is OR-ed in later); with
// ThreeColours, blocks with c0 <= c1 get the half-way entry and entry 3 black with `alpha3`.
template <bool ThreeColours>
MORVEX_SSSE3 void ColourTables(__m128i c0, __m128i c1, __m128i alpha, __m128i alpha3,
                               __m128i tables[Batch]) {
  const __m128i low5 = _mm_set1_epi16(0x1F);
  const __m128i mid6 = _mm_set1_epi16(0xFC);
  const __m128i high5 = _mm_set1_epi16(0xF8);
  const __m128i b0 = _mm_slli_epi16(_mm_and_si128(c0, low5), 3);
  const __m128i g0 = _mm_and_si128(_mm_srli_epi16(c0, 3), mid6);
  const __m128i r0 = _mm_and_si128(_mm_srli_epi16(c0, 8), high5);
  const __m128i b1 = _mm_slli_epi16(_mm_and_si128(c1, low5), 3);
  const __m128i g1 = _mm_and_si128(_mm_srli_epi16(c1, 3), mid6);
  const __m128i r1 = _mm_and_si128(_mm_srli_epi16(c1, 8), high5);
  __m128i b2 = DivideBy3(_mm_add_epi16(_mm_add_epi16(b0, b0), b1));
  __m128i g2 = DivideBy3(_mm_add_epi16(_mm_add_epi16(g0, g0), g1));
  __m128i r2 = DivideBy3(_mm_add_epi16(_mm_add_epi16(r0, r0), r1));
  __m128i b3 = DivideBy3(_mm_add_epi16(_mm_add_epi16(b1, b1), b0));
  __m128i g3 = DivideBy3(_mm_add_epi16(_mm_add_epi16(g1, g1), g0));
  __m128i r3 = DivideBy3(_mm_add_epi16(_mm_add_epi16(r1, r1), r0));
  const __m128i alphaHigh = _mm_slli_epi16(alpha, 8);
  __m128i alpha3High = alphaHigh;
  if (ThreeColours) {
    // No unsigned 16-bit compare: flip the sign bits and compare signed.
    const __m128i sign = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i four = _mm_cmpgt_epi16(_mm_xor_si128(c0, sign), _mm_xor_si128(c1, sign));
    b2 = Select(four, b2, _mm_srli_epi16(_mm_add_epi16(b0, b1), 1));
    g2 = Select(four, g2, _mm_srli_epi16(_mm_add_epi16(g0, g1), 1));
    r2 = Select(four, r2, _mm_srli_epi16(_mm_add_epi16(r0, r1), 1));
    b3 = _mm_and_si128(four, b3);
    g3 = _mm_and_si128(four, g3);
    r3 = _mm_and_si128(four, r3);
    alpha3High = Select(four, alphaHigh, _mm_slli_epi16(alpha3, 8));
  }
  const __m128i bg[4] = {
      _mm_or_si128(b0, _mm_slli_epi16(g0, 8)), _mm_or_si128(b1, _mm_slli_epi16(g1, 8)),
      _mm_or_si128(b2, _mm_slli_epi16(g2, 8)), _mm_or_si128(b3, _mm_slli_epi16(g3, 8))};
  const __m128i ra[4] = {_mm_or_si128(r0, alphaHigh), _mm_or_si128(r1, alphaHigh),
                         _mm_or_si128(r2, alphaHigh), _mm_or_si128(r3, alpha3High)};
  __m128i low[4], high[4];
#pragma GCC unroll 8
  for (int e = 0; e < 4; ++e) {
    low[e] = _mm_unpacklo_epi16(bg[e], ra[e]);
    high[e] = _mm_unpackhi_epi16(bg[e], ra[e]);
  }
  Transpose(low, tables);
  Transpose(high, tables + 4);
}

// The four rows of one block: `indices` are its four colour index bytes.
MORVEX_SSSE3 __m128i ColourRow(__m128i table, std::uint8_t indices) {
  return _mm_shuffle_epi8(
      table, _mm_load_si128(reinterpret_cast<const __m128i*>(ColourShuffles.Control[indices])));
}

MORVEX_SSSE3 void StoreRow(TColor* pixels, __m128i row) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels), row);
}

MORVEX_SSSE3 void WriteColourBlock(__m128i table, const std::uint8_t* indices, TColor* topLeft,
                                   std::ptrdiff_t rowStep) {
#pragma GCC unroll 8
  for (int r = 0; r < 4; ++r) StoreRow(topLeft + r * rowStep, ColourRow(table, indices[r]));
}

MORVEX_SSSE3 __m128i Load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Up to Batch DXT1 blocks; `blocks` holds Batch of them even when fewer are written.
template <bool NoAlpha>
MORVEX_SSSE3 void DXT1Batch(const std::uint8_t* blocks, std::size_t count, TColor* topLeft,
                            std::ptrdiff_t rowStep) {
  // Each load holds two blocks; dwords 0 and 2 are their endpoints.
  __m128i pairs[4];
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
    pairs[i] = _mm_shuffle_epi32(Load(blocks + 16 * i), _MM_SHUFFLE(3, 1, 2, 0));
  }
  const __m128i ends[2] = {_mm_unpacklo_epi64(pairs[0], pairs[1]),
                           _mm_unpacklo_epi64(pairs[2], pairs[3])};
  __m128i tables[Batch];
  ColourTables<true>(LowHalves(ends[0], ends[1]), HighHalves(ends[0], ends[1]),
                     _mm_set1_epi16(0xFF), _mm_set1_epi16(NoAlpha ? 0xFF : 0), tables);
#pragma GCC unroll 8
  for (std::size_t j = 0; j < count; ++j) {
    WriteColourBlock(tables[j], blocks + 8 * j + 4, topLeft + 4 * j, rowStep);
  }
}

template <bool NoAlpha>
__attribute__((target("ssse3"))) void DXT1Row(const std::uint8_t* blocks, std::size_t count,
                                              TColor* topLeft, std::ptrdiff_t rowStep) {
  for (; count >= Batch; count -= Batch, blocks += 8 * Batch, topLeft += 4 * Batch) {
    DXT1Batch<NoAlpha>(blocks, Batch, topLeft, rowStep);
  }
  if (count > 0) {
    alignas(16) std::uint8_t rest[8 * Batch] = {};
    std::memcpy(rest, blocks, 8 * count);
    DXT1Batch<NoAlpha>(rest, count, topLeft, rowStep);
  }
}

// The alpha tables of eight blocks from their endpoints a0, a1 (one block a 16-bit lane), as
// eight bytes each: tables[i] holds those of blocks 2i and 2i+1.
MORVEX_SSSE3 void AlphaTables(__m128i a0, __m128i a1, __m128i tables[Batch / 2]) {
  // Numerators step by a1 - a0 from one entry to the next; 16-bit wrap-around keeps them exact.
  const __m128i step = _mm_sub_epi16(a1, a0);
  const __m128i a0x4 = _mm_slli_epi16(a0, 2);
  __m128i seven = _mm_add_epi16(_mm_add_epi16(a0x4, _mm_add_epi16(a0, a0)), a1);  // 6a0 + a1
  __m128i five = _mm_add_epi16(a0x4, a1);                                         // 4a0 + a1
  const __m128i eight = _mm_cmpgt_epi16(a0, a1);
  __m128i entries[8];
  entries[0] = a0;
  entries[1] = a1;
#pragma GCC unroll 8
  for (int i = 2; i <= 5; ++i) {
    entries[i] = Select(eight, DivideBy7(seven), DivideBy5(five));
    seven = _mm_add_epi16(seven, step);
    five = _mm_add_epi16(five, step);
  }
  entries[6] = _mm_and_si128(eight, DivideBy7(seven));
  seven = _mm_add_epi16(seven, step);
  entries[7] = Select(eight, DivideBy7(seven), _mm_set1_epi16(0xFF));
  __m128i pairs[4];
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
    pairs[i] = _mm_or_si128(entries[2 * i], _mm_slli_epi16(entries[2 * i + 1], 8));
  }
  const __m128i low0 = _mm_unpacklo_epi16(pairs[0], pairs[1]);   // entries 0-3, blocks 0-3
  const __m128i high0 = _mm_unpackhi_epi16(pairs[0], pairs[1]);  // entries 0-3, blocks 4-7
  const __m128i low1 = _mm_unpacklo_epi16(pairs[2], pairs[3]);   // entries 4-7, blocks 0-3
  const __m128i high1 = _mm_unpackhi_epi16(pairs[2], pairs[3]);  // entries 4-7, blocks 4-7
  tables[0] = _mm_unpacklo_epi32(low0, low1);
  tables[1] = _mm_unpackhi_epi32(low0, low1);
  tables[2] = _mm_unpacklo_epi32(high0, high1);
  tables[3] = _mm_unpackhi_epi32(high0, high1);
}

// The 3-bit alpha indices of a block (bytes 2-7 of `block`) spread to one byte a texel: each
// 16-bit lane takes the two bytes holding its field, and a multiply moves the field to the top.
MORVEX_SSSE3 __m128i AlphaIndices(__m128i block) {
  const __m128i low =
      _mm_shuffle_epi8(block, _mm_setr_epi8(2, 3, 2, 3, 2, 3, 3, 4, 3, 4, 3, 4, 4, 5, 4, 5));
  const __m128i high =
      _mm_shuffle_epi8(block, _mm_setr_epi8(5, 6, 5, 6, 5, 6, 6, 7, 6, 7, 6, 7, 7, 8, 7, 8));
  // Field k starts at bit 3k % 8 of its lane: shift it left to bits 13-15.
  const __m128i toTop =
      _mm_setr_epi16(1 << 13, 1 << 10, 1 << 7, 1 << 12, 1 << 9, 1 << 6, 1 << 11, 1 << 8);
  return _mm_packus_epi16(_mm_srli_epi16(_mm_mullo_epi16(low, toTop), 13),
                          _mm_srli_epi16(_mm_mullo_epi16(high, toTop), 13));
}

// For row r, the shuffle that moves bytes 4r..4r+3 of a vector to the alpha bytes of four
// pixels and clears the rest.
struct TAlphaRowShuffles {
  alignas(16) std::uint8_t Control[4][16];
};

constexpr TAlphaRowShuffles MakeAlphaRowShuffles() {
  TAlphaRowShuffles s{};
  for (unsigned r = 0; r < 4; ++r) {
    for (unsigned k = 0; k < 16; ++k) {
      s.Control[r][k] = k % 4 == 3 ? static_cast<std::uint8_t>(4 * r + k / 4) : 0x80;
    }
  }
  return s;
}

constexpr TAlphaRowShuffles AlphaRowShuffles = MakeAlphaRowShuffles();

MORVEX_SSSE3 __m128i AlphaRow(__m128i alphas, int r) {
  return _mm_shuffle_epi8(
      alphas, _mm_load_si128(reinterpret_cast<const __m128i*>(AlphaRowShuffles.Control[r])));
}

// Up to Batch DXT5 blocks; `blocks` holds Batch of them even when fewer are written.
template <bool NoAlpha>
MORVEX_SSSE3 void DXT5Batch(const std::uint8_t* blocks, std::size_t count, TColor* topLeft,
                            std::ptrdiff_t rowStep) {
  __m128i block[Batch];
#pragma GCC unroll 8
  for (std::size_t j = 0; j < Batch; ++j) block[j] = Load(blocks + 16 * j);
  // Dword 0 of a block holds a0, a1 and dword 2 the colour endpoints.
  __m128i heads[2], ends[2];
#pragma GCC unroll 8
  for (int h = 0; h < 2; ++h) {
    const __m128i* b = block + 4 * h;
    const __m128i low01 = _mm_unpacklo_epi32(b[0], b[1]), low23 = _mm_unpacklo_epi32(b[2], b[3]);
    const __m128i high01 = _mm_unpackhi_epi32(b[0], b[1]);
    const __m128i high23 = _mm_unpackhi_epi32(b[2], b[3]);
    heads[h] = _mm_unpacklo_epi64(low01, low23);
    ends[h] = _mm_unpacklo_epi64(high01, high23);
  }
  __m128i colours[Batch];
  const __m128i alpha = _mm_set1_epi16(NoAlpha ? 0xFF : 0);
  ColourTables<false>(LowHalves(ends[0], ends[1]), HighHalves(ends[0], ends[1]), alpha, alpha,
                      colours);
  if (NoAlpha) {
#pragma GCC unroll 8
    for (std::size_t j = 0; j < count; ++j) {
      WriteColourBlock(colours[j], blocks + 16 * j + 12, topLeft + 4 * j, rowStep);
    }
    return;
  }
  const __m128i ab = LowHalves(heads[0], heads[1]);
  __m128i alphaTables[Batch / 2];
  AlphaTables(_mm_and_si128(ab, _mm_set1_epi16(0xFF)), _mm_srli_epi16(ab, 8), alphaTables);
#pragma GCC unroll 8
  for (std::size_t j = 0; j < count; ++j) {
    // Odd blocks have their alpha table in the upper eight bytes.
    const __m128i indices =
        _mm_or_si128(AlphaIndices(block[j]), _mm_set1_epi8(static_cast<char>(8 * (j & 1))));
    const __m128i alphas = _mm_shuffle_epi8(alphaTables[j / 2], indices);
    const std::uint8_t* colourIndices = blocks + 16 * j + 12;
    TColor* pixels = topLeft + 4 * j;
#pragma GCC unroll 8
    for (int r = 0; r < 4; ++r) {
      StoreRow(pixels + r * rowStep,
               _mm_or_si128(ColourRow(colours[j], colourIndices[r]), AlphaRow(alphas, r)));
    }
  }
}

template <bool NoAlpha>
__attribute__((target("ssse3"))) void DXT5Row(const std::uint8_t* blocks, std::size_t count,
                                              TColor* topLeft, std::ptrdiff_t rowStep) {
  for (; count >= Batch; count -= Batch, blocks += 16 * Batch, topLeft += 4 * Batch) {
    DXT5Batch<NoAlpha>(blocks, Batch, topLeft, rowStep);
  }
  if (count > 0) {
    alignas(16) std::uint8_t rest[16 * Batch] = {};
    std::memcpy(rest, blocks, 16 * count);
    DXT5Batch<NoAlpha>(rest, count, topLeft, rowStep);
  }
}

}  // namespace

__attribute__((target("ssse3"))) void DecodeDXT1BlocksSsse3(const std::uint8_t* blocks,
                                                            std::size_t count, TColor* topLeft,
                                                            std::ptrdiff_t rowStep, bool noAlpha) {
  if (noAlpha) {
    DXT1Row<true>(blocks, count, topLeft, rowStep);
  } else {
    DXT1Row<false>(blocks, count, topLeft, rowStep);
  }
}

__attribute__((target("ssse3"))) void DecodeDXT5BlocksSsse3(const std::uint8_t* blocks,
                                                            std::size_t count, TColor* topLeft,
                                                            std::ptrdiff_t rowStep, bool noAlpha) {
  if (noAlpha) {
    DXT5Row<true>(blocks, count, topLeft, rowStep);
  } else {
    DXT5Row<false>(blocks, count, topLeft, rowStep);
  }
}

}  // namespace image

#endif

namespace image {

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

}  // namespace image
