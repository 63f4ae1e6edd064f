#include "image/dds.h"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"
#include "image/dxt.h"

namespace image {
namespace {

constexpr std::size_t HeaderBytes = 128;  // magic and the 124-byte DDS_HEADER

// DDS_HEADER flags: caps, height, width, pixel format and linear size are valid.
constexpr std::uint32_t HeaderFlags = 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000;
constexpr std::uint32_t HeaderMipMapCount = 0x20000;
constexpr std::uint32_t PixelFormatFourCc = 0x4;
constexpr std::uint32_t CapsTexture = 0x1000;
constexpr std::uint32_t CapsComplex = 0x8;
constexpr std::uint32_t CapsMipMap = 0x400000;

struct TDdsFormat {
  const char* FourCc;
  std::size_t BlockBytes;
  std::array<std::uint8_t, 16> Transparent;  // a block of 16 transparent black texels
};

const TDdsFormat& DdsFormatOf(std::uint16_t format) {
  // DXT1: colours equal (both 0) select the three-colour table, whose index 3 is transparent
  // black. DXT5: alpha 0 everywhere, then a colour block whose index 3 is black.
  static const TDdsFormat dxt1{"DXT1", 8, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}};
  static const TDdsFormat dxt5{
      "DXT5", 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}};
  return BlockBytesOf(format) == dxt1.BlockBytes ? dxt1 : dxt5;  // other codes raise there
}

}  // namespace

void RequireDdsSize(std::uint16_t width, std::uint16_t height) {
  if (width == 0 || height == 0) {
    throw base::Exception("DDS cannot hold an image of width or height 0");
  }
}

void WriteDds(base::TFile& out, std::uint16_t format, std::uint16_t width, std::uint16_t height,
              const std::uint8_t* blocks, const TMipChain& chain) {
  const TDdsFormat& dds = DdsFormatOf(format);
  const std::size_t across = width / 4u, down = height / 4u;  // the blocks given
  const bool padColumn = width % 4 != 0, padRow = height % 4 != 0;
  const std::size_t outAcross = across + padColumn, outDown = down + padRow;
  const std::uint64_t blockBytes = std::uint64_t{outAcross} * outDown * dds.BlockBytes;

  std::array<std::uint8_t, HeaderBytes> header{};  // fields not set here stay 0
  std::memcpy(&header[0], "DDS ", 4);
  base::PutLe32(&header[4], 124);
  base::PutLe32(&header[8], HeaderFlags | (chain.Found() ? HeaderMipMapCount : 0));
  base::PutLe32(&header[12], height);
  base::PutLe32(&header[16], width);
  // Only 65533 x 65533 DXT5 and larger reach 2^32; the field is advice, readers size the data
  // from width and height.
  base::PutLe32(&header[20],
                static_cast<std::uint32_t>(std::min<std::uint64_t>(blockBytes, 0xFFFFFFFF)));
  if (chain.Found()) base::PutLe32(&header[28], static_cast<std::uint32_t>(chain.Levels));
  base::PutLe32(&header[76], 32);  // pixel format size
  base::PutLe32(&header[80], PixelFormatFourCc);
  std::memcpy(&header[84], dds.FourCc, 4);
  base::PutLe32(&header[108], CapsTexture | (chain.Found() ? CapsComplex | CapsMipMap : 0));

  // The given blocks go out in place; the padding comes from one row of transparent blocks.
  std::vector<std::uint8_t> transparentRow;
  std::vector<iovec> parts;
  base::SizeTo([&] {
    transparentRow.resize(outAcross * dds.BlockBytes);
    parts.reserve(3 + (padColumn ? 2 * down : 1));
  });
  for (std::size_t i = 0; i < outAcross; ++i) {
    std::memcpy(&transparentRow[i * dds.BlockBytes], dds.Transparent.data(), dds.BlockBytes);
  }
  parts.push_back({header.data(), header.size()});
  auto* given = const_cast<std::uint8_t*>(blocks);
  const std::size_t rowBytes = across * dds.BlockBytes;
  if (!padColumn) {
    parts.push_back({given, down * rowBytes});
  } else {
    for (std::size_t by = 0; by < down; ++by) {
      parts.push_back({given + by * rowBytes, rowBytes});
      parts.push_back({transparentRow.data(), dds.BlockBytes});
    }
  }
  if (padRow) parts.push_back({transparentRow.data(), transparentRow.size()});
  // The levels below are stored in the padded layout a DDS file has: they go out as one piece.
  if (chain.Found()) {
    const std::vector<TMipLevel> levels = ChainLevels(format, width, height, chain.End);
    const TMipLevel& last = levels[chain.Levels - 1];
    const std::size_t below = last.Offset + last.Bytes - levels[1].Offset;
    parts.push_back({given + levels[1].Offset, below});
  }
  out.WriteExactly(parts.data(), static_cast<int>(parts.size()));
}

}  // namespace image
