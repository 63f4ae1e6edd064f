#include "image/mip_chain.h"

#include <algorithm>

#include "base/errors.h"
#include "cache/catalogue.h"
#include "image/dxt.h"

namespace image {
namespace {

// Both sides halve at each level, down to 1; a side of 0 has no levels.
bool HasLevelBelow(std::uint32_t width, std::uint32_t height, TChainEnd end) {
  if (end == TChainEnd::OnePixel) return width > 1 || height > 1;
  return width >= 8 && height >= 8;  // the next level's sides are still 4 or more
}

std::uint32_t Half(std::uint32_t side) { return std::max<std::uint32_t>(1, side / 2); }

std::uint64_t LevelBytes(std::uint32_t width, std::uint32_t height, std::size_t blockBytes) {
  return std::uint64_t{(width + 3) / 4} * ((height + 3) / 4) * blockBytes;
}

// The bytes of a chain's levels below the top one.
std::uint64_t BytesBelowTop(std::uint32_t width, std::uint32_t height, std::size_t blockBytes,
                            TChainEnd end) {
  std::uint64_t bytes = 0;
  while (HasLevelBelow(width, height, end)) {
    width = Half(width);
    height = Half(height);
    bytes += LevelBytes(width, height, blockBytes);
  }
  return bytes;
}

}  // namespace

std::vector<TMipLevel> ChainLevels(std::uint16_t format, std::uint16_t width, std::uint16_t height,
                                   TChainEnd end) {
  const std::size_t blockBytes = BlockBytesOf(format);  // the format is checked there
  std::vector<TMipLevel> levels;
  TMipLevel level{width, height, 0, std::size_t{width / 4u} * (height / 4u) * blockBytes};
  base::SizeTo([&] { levels.push_back(level); });
  if (width == 0 || height == 0) return levels;
  while (HasLevelBelow(level.Width, level.Height, end)) {
    level.Offset += level.Bytes;
    level.Width = static_cast<std::uint16_t>(Half(level.Width));
    level.Height = static_cast<std::uint16_t>(Half(level.Height));
    level.Bytes = static_cast<std::size_t>(LevelBytes(level.Width, level.Height, blockBytes));
    base::SizeTo([&] { levels.push_back(level); });
  }
  return levels;
}

TMipChain FindMipChain(std::uint16_t format, std::uint16_t width, std::uint16_t height,
                       std::uint64_t unpackedSize) noexcept {
  TMipChain chain;
  if (format != cache::FormatDXT1 && format != cache::FormatDXT5) return chain;
  if (width == 0 || height == 0) return chain;
  const std::size_t blockBytes = format == cache::FormatDXT1 ? 8 : 16;
  const std::uint64_t top = std::uint64_t{width / 4u} * (height / 4u) * blockBytes;
  // A side below 4 leaves the top level no whole block: its one block would pass for a 1x1 level.
  if (top == 0 || unpackedSize <= top) return chain;
  for (const TChainEnd end : {TChainEnd::OnePixel, TChainEnd::FourPixels}) {
    if (unpackedSize - top != BytesBelowTop(width, height, blockBytes, end)) continue;
    chain.End = end;
    for (std::uint32_t w = width, h = height; HasLevelBelow(w, h, end); w = Half(w), h = Half(h)) {
      ++chain.Levels;
    }
    return chain;
  }
  return chain;
}

}  // namespace image
