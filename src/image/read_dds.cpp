#include <algorithm>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "base/errors.h"
#include "cache/catalogue.h"
#include "image/dxt.h"
#include "image/read_image.h"

namespace image {
namespace {

// The layout WriteDds writes: "DDS ", then DDS_HEADER (124 bytes) with its DDS_PIXELFORMAT at 76.
constexpr std::size_t HeaderBytes = 128;
constexpr std::size_t Dx10Bytes = 20;  // DDS_HEADER_DXT10 after the header when FourCC is "DX10"
constexpr std::uint32_t PixelFormatFourCc = 0x4;
constexpr std::uint32_t FlagDepth = 0x800000;
constexpr std::uint32_t Caps2CubeMap = 0x200;
constexpr std::uint32_t Caps2Volume = 0x200000;
constexpr std::uint32_t Dx10Texture2D = 3;
constexpr std::uint32_t Dx10MiscCube = 0x4;

[[noreturn]] void Corrupt(const std::string& what) {
  throw base::Exception("DDS is corrupt: " + what);
}

[[noreturn]] void NotDxt() { throw base::Exception("DDS is not DXT1 or DXT5"); }

bool FourCcIs(const std::uint8_t* at, const char* fourCc) {
  return std::memcmp(at, fourCc, 4) == 0;
}

// BC1 and BC3 in their typeless, UNORM and sRGB forms hold the bytes of DXT1 and DXT5.
std::uint16_t FormatOfDxgi(std::uint32_t dxgi) {
  if (dxgi >= 70 && dxgi <= 72) return cache::FormatDXT1;
  if (dxgi >= 76 && dxgi <= 78) return cache::FormatDXT5;
  NotDxt();
}

}  // namespace

TDdsImage ReadDds(const std::uint8_t* data, std::size_t size, std::optional<TImageSize> expected,
                  std::size_t levels) {
  if (size < 4) {
    if (size == 0 || std::memcmp(data, "DDS ", size) == 0)
      throw base::Exception("DDS is truncated");
    Corrupt("no DDS signature");
  }
  if (!FourCcIs(data, "DDS ")) Corrupt("no DDS signature");
  if (size < HeaderBytes) throw base::Exception("DDS is truncated");
  if (base::GetLe32(data + 4) != 124) Corrupt("header size is not 124");
  if (base::GetLe32(data + 76) != 32) Corrupt("pixel format size is not 32");
  const std::uint32_t flags = base::GetLe32(data + 8);
  const std::uint32_t height = base::GetLe32(data + 12);
  const std::uint32_t width = base::GetLe32(data + 16);
  const std::uint32_t depth = base::GetLe32(data + 24);
  const std::uint32_t caps2 = base::GetLe32(data + 112);
  if ((base::GetLe32(data + 80) & PixelFormatFourCc) == 0) NotDxt();

  std::size_t blocksAt = HeaderBytes;
  std::uint16_t format = 0;
  if (FourCcIs(data + 84, "DXT1")) {
    format = cache::FormatDXT1;
  } else if (FourCcIs(data + 84, "DXT5")) {
    format = cache::FormatDXT5;
  } else if (FourCcIs(data + 84, "DX10")) {
    if (size < HeaderBytes + Dx10Bytes) throw base::Exception("DDS is truncated");
    const std::uint8_t* dx10 = data + HeaderBytes;
    format = FormatOfDxgi(base::GetLe32(dx10));
    if (base::GetLe32(dx10 + 4) != Dx10Texture2D || (base::GetLe32(dx10 + 8) & Dx10MiscCube) != 0 ||
        base::GetLe32(dx10 + 12) != 1) {
      throw base::Exception("DDS is not a single 2D picture");
    }
    blocksAt += Dx10Bytes;
  } else {
    NotDxt();
  }
  if ((caps2 & (Caps2CubeMap | Caps2Volume)) != 0 || ((flags & FlagDepth) != 0 && depth > 1)) {
    throw base::Exception("DDS is not a single 2D picture");
  }
  if (width == 0 || height == 0) Corrupt("width or height 0");
  RequireImageFits({width, height}, expected);

  TDdsImage dds;
  dds.Format = format;
  dds.Width = static_cast<std::uint16_t>(width);
  dds.Height = static_cast<std::uint16_t>(height);
  const std::size_t blockBytes = BlockBytesOf(format);
  std::uint64_t bytes = std::uint64_t{(width + 3) / 4} * ((height + 3) / 4) * blockBytes;
  // The levels below the top one, as many as asked for and the file says it holds; each has at
  // least one block, as in a payload.
  const std::uint32_t mipCount = std::max<std::uint32_t>(1, base::GetLe32(data + 28));
  dds.Levels = 1;
  for (std::uint32_t w = width, h = height;
       dds.Levels < std::min<std::size_t>(levels, mipCount) && (w > 1 || h > 1); ++dds.Levels) {
    w = std::max<std::uint32_t>(1, w / 2);
    h = std::max<std::uint32_t>(1, h / 2);
    bytes += std::uint64_t{(w + 3) / 4} * ((h + 3) / 4) * blockBytes;
  }
  if (size - blocksAt < bytes) throw base::Exception("DDS is truncated");
  base::SizeTo([&] { dds.Blocks.assign(data + blocksAt, data + blocksAt + bytes); });
  return dds;
}

}  // namespace image
