#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A texture's mip chain: the smaller levels that its first payload holds after the top level, as
// game caches keep them. Whether there is one is a matter of sizes alone (the payload's unpacked
// size against the levels' sizes), so it is known from the catalogue, without the payload.
namespace image {

// Where a chain ends: at 1 x 1 pixels, as DDS files have it, or at the last level whose sides are
// both 4 pixels or more, as some engines keep it.
enum class TChainEnd { OnePixel, FourPixels };

// Level k of a texture of W x H pixels is max(1, W >> k) x max(1, H >> k) pixels. The top level
// (k = 0) holds (W/4) x (H/4) blocks, the layout every payload has; each level below it
// ceil(w/4) x ceil(h/4), so a level smaller than a block is one block, as in a DDS file.
struct TMipLevel {
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  std::size_t Offset = 0;  // where its blocks begin in the payload
  std::size_t Bytes = 0;
};

// The levels of a chain of `format` over a top level of width x height, the top level first,
// down to `end` (the top level alone where no level reaches it). Raises Exception
// "Unsupported format(%x)" for a format other than DXT1 and DXT5; EOutOfMemory.
std::vector<TMipLevel> ChainLevels(std::uint16_t format, std::uint16_t width, std::uint16_t height,
                                   TChainEnd end);

struct TMipChain {
  std::size_t Levels = 1;  // the top level counted; 1: no chain
  TChainEnd End = TChainEnd::OnePixel;
  bool Found() const noexcept { return Levels > 1; }
};

// The chain that a first payload of `unpackedSize` bytes holds: found when the bytes past its top
// level are exactly one level or more of either end; nothing counts for any other size, a top
// level of no whole block (a side below 4) or a format other than DXT1 and DXT5. Raises nothing.
TMipChain FindMipChain(std::uint16_t format, std::uint16_t width, std::uint16_t height,
                       std::uint64_t unpackedSize) noexcept;

}  // namespace image
