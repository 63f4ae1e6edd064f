// stb_image_resize (libstb-dev) takes the odd sides; its implementation is built here alone.
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include "image/mip_levels.h"

#include <stb_image_resize.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/errors.h"

namespace image {
namespace {

// The alpha-weighted mean of four pixels; their plain mean where all four are transparent.
TColor MeanOf(TColor a, TColor b, TColor c, TColor d) {
  const unsigned alpha = unsigned{a.A} + b.A + c.A + d.A;
  TColor mean;
  mean.A = static_cast<std::uint8_t>((alpha + 2) / 4);
  const auto channel = [&](std::uint8_t TColor::*part) {
    if (alpha == 0) {
      return static_cast<std::uint8_t>((a.*part + b.*part + c.*part + d.*part + 2) / 4);
    }
    const unsigned weighted = unsigned{a.*part} * a.A + unsigned{b.*part} * b.A +
                              unsigned{c.*part} * c.A + unsigned{d.*part} * d.A;
    return static_cast<std::uint8_t>((weighted + alpha / 2) / alpha);
  };
  mean.B = channel(&TColor::B);
  mean.G = channel(&TColor::G);
  mean.R = channel(&TColor::R);
  return mean;
}

// Both sides even or 1: each pixel the mean of the 2x2 pixels above it (of a side of 1, the pixel
// counts twice).
void HalveByBoxes(const TRaster& level, TRaster& next) {
  const std::size_t stepX = level.Width() > 1 ? 1 : 0;
  const std::size_t stepY = level.Height() > 1 ? 1 : 0;
  for (std::size_t y = 0; y < next.Height(); ++y) {
    const TColor* upper = level.Row(2 * y * stepY);
    const TColor* lower = level.Row((2 * y + 1) * stepY);
    TColor* out = next.Row(y);
    for (std::size_t x = 0; x < next.Width(); ++x) {
      const std::size_t left = 2 * x * stepX, right = (2 * x + 1) * stepX;
      out[x] = MeanOf(upper[left], upper[right], lower[left], lower[right]);
    }
  }
}

// An odd side: stb_image_resize's box filter over the covered parts of the pixels. Both pictures
// are handed over bottom row first; turned upside down alike, the result is the same.
void HalveByArea(const TRaster& level, TRaster& next) {
  const auto* in = reinterpret_cast<const unsigned char*>(level.BottomUp());
  auto* out = reinterpret_cast<unsigned char*>(next.Row(next.Height() - 1u));
  const int ok = stbir_resize_uint8_generic(in, level.Width(), level.Height(), 0, out, next.Width(),
                                            next.Height(), 0, 4, 3 /* alpha, of B, G, R, A */, 0,
                                            STBIR_EDGE_CLAMP, STBIR_FILTER_BOX,
                                            STBIR_COLORSPACE_LINEAR, nullptr);
  if (ok == 0) throw base::EOutOfMemory();  // its one failure is a refused allocation
}

}  // namespace

TRaster NextMipLevel(const TRaster& level) {
  const auto half = [](std::uint16_t side) {
    return static_cast<std::uint16_t>(std::max(1, side / 2));
  };
  TRaster next(half(level.Width()), half(level.Height()), half(level.Width()),
               half(level.Height()));
  const auto even = [](std::uint16_t side) { return side == 1 || side % 2 == 0; };
  if (even(level.Width()) && even(level.Height())) {
    HalveByBoxes(level, next);
  } else {
    HalveByArea(level, next);
  }
  return next;
}

namespace {

// `level` with the pixels of each block that equals `unchanged`'s block taken from `decoded`
// instead (the old bytes' decode), so that EncodeBlocks keeps those bytes. True when any block
// was taken.
bool TakeUnchangedBlocks(TRaster& level, const TRaster& unchanged, const TRaster& decoded) {
  bool taken = false;
  const std::size_t width = level.Width(), height = level.Height();
  for (std::size_t by = 0; 4 * by < height; ++by) {
    const std::size_t rows = std::min<std::size_t>(4, height - 4 * by);
    for (std::size_t bx = 0; 4 * bx < width; ++bx) {
      const std::size_t columns = std::min<std::size_t>(4, width - 4 * bx);
      bool same = true;
      for (std::size_t y = 0; y < rows && same; ++y) {
        same = std::memcmp(level.Row(4 * by + y) + 4 * bx, unchanged.Row(4 * by + y) + 4 * bx,
                           columns * sizeof(TColor)) == 0;
      }
      if (!same) continue;
      for (std::size_t y = 0; y < rows; ++y) {
        std::memcpy(static_cast<void*>(level.Row(4 * by + y) + 4 * bx),
                    decoded.Row(4 * by + y) + 4 * bx, columns * sizeof(TColor));
      }
      taken = true;
    }
  }
  return taken;
}

}  // namespace

std::vector<std::uint8_t> EncodeMipLevels(const TRaster& top, std::uint16_t format,
                                          const std::vector<TMipLevel>& levels,
                                          const TEncodeOptions& options,
                                          const std::uint8_t* oldPayload, std::size_t oldSize,
                                          const TRaster* oldTop) {
  std::vector<std::uint8_t> bytes;
  if (levels.size() < 2) return bytes;
  const TMipLevel& last = levels.back();
  base::SizeTo([&] { bytes.reserve(last.Offset + last.Bytes - levels[1].Offset); });
  TEncodeOptions encode = options;
  encode.Grid = TBlockGrid::Padded;  // a level smaller than a block is one block
  encode.OldPicture = nullptr;
  const bool hasOldTop = oldPayload != nullptr && oldTop != nullptr &&
                         oldTop->Width() == top.Width() && oldTop->Height() == top.Height();
  // The levels made last, which the next ones are made from.
  std::optional<TRaster> above, oldAbove;
  for (std::size_t k = 1; k < levels.size(); ++k) {
    TRaster level = NextMipLevel(above ? *above : top);
    const bool hasOld = oldPayload != nullptr && levels[k].Offset + levels[k].Bytes <= oldSize;
    const std::uint8_t* old = hasOld ? oldPayload + levels[k].Offset : nullptr;
    std::optional<TRaster> kept;  // `level`, its unchanged blocks as the old bytes decode
    if (hasOldTop) {
      TRaster oldLevel = NextMipLevel(oldAbove ? *oldAbove : *oldTop);
      if (old != nullptr) {
        TRaster patched(level.Width(), level.Height(), level.Width(), level.Height());
        std::memcpy(static_cast<void*>(patched.Row(patched.Height() - 1u)), level.BottomUp(),
                    level.ByteSize());
        if (TakeUnchangedBlocks(
                patched, oldLevel,
                DecodeBlocks(format, level.Width(), level.Height(), TBlockGrid::Padded, old))) {
          kept = std::move(patched);
        }
      }
      oldAbove = std::move(oldLevel);
    }
    const TEncodedBlocks blocks =
        EncodeBlocks(kept ? *kept : level, format, encode, old, hasOld ? levels[k].Bytes : 0);
    bytes.insert(bytes.end(), blocks.Bytes.begin(), blocks.Bytes.end());
    above = std::move(level);
  }
  return bytes;
}

}  // namespace image
