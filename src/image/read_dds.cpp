#include <algorithm>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "base/errors.h"
#include "base/text.h"
#include "cache/catalogue.h"
#include "image/dxt.h"
#include "image/file_reader.h"
#include "image/read_image.h"

namespace image {
namespace {

// The layout WriteDds writes: "DDS ", then DDS_HEADER (124 bytes) with its DDS_PIXELFORMAT at 76.
constexpr std::size_t HeaderBytes = 128;
constexpr std::size_t Dx10Bytes = 20;  // DDS_HEADER_DXT10 after the header when FourCC is "DX10"
constexpr std::uint32_t PixelFormatAlpha = 0x1;
constexpr std::uint32_t PixelFormatFourCc = 0x4;
constexpr std::uint32_t PixelFormatRgb = 0x40;
constexpr std::uint32_t PixelFormatLuminance = 0x20000;
constexpr std::uint32_t FlagDepth = 0x800000;
constexpr std::uint32_t Caps2CubeMap = 0x200;
constexpr std::uint32_t Caps2Volume = 0x200000;
constexpr std::uint32_t Dx10Texture2D = 3;
constexpr std::uint32_t Dx10MiscCube = 0x4;

[[noreturn]] void Corrupt(const std::string& what) {
  throw base::Exception("DDS is corrupt: " + what);
}

[[noreturn]] void CannotRead(const std::string& name) {
  throw base::Exception("DDS is " + name + ", which this tool cannot read");
}

bool FourCcIs(const std::uint8_t* at, const char* fourCc) {
  return std::memcmp(at, fourCc, 4) == 0;
}

// What the header says the pixel data are.
enum class TKind {
  Blocks,  // DXT1 or DXT5: taken as they are
  Dxt3,    // decoded into pixels
  Pixels,  // 8 bits a channel, uncompressed
};

struct TLayout {
  TKind Kind = TKind::Blocks;
  std::uint16_t Format = 0;  // Blocks: cache::FormatDXT1 or cache::FormatDXT5
  std::size_t BlockBytes = 0;
  // Pixels: bytes a pixel, and the byte of each of B, G, R, A within it (-1: no alpha, opaque).
  std::size_t PixelBytes = 0;
  int ByteOf[4] = {-1, -1, -1, -1};
  std::size_t DataAt = HeaderBytes;
};

// The names of the common DXGI formats a DDS of another kind holds, for the refusal.
std::string DxgiName(std::uint32_t dxgi) {
  static const struct {
    std::uint32_t From, To;
    const char* Name;
  } names[] = {
      {1, 4, "R32G32B32A32"},
      {5, 8, "R32G32B32"},
      {9, 14, "R16G16B16A16"},
      {15, 18, "R32G32"},
      {19, 22, "R32G8X24"},
      {23, 26, "R10G10B10A2"},
      {30, 32, "R8G8B8A8 (integer)"},
      {33, 38, "R16G16"},
      {39, 43, "R32"},
      {44, 47, "R24G8"},
      {48, 52, "R8G8"},
      {53, 59, "R16"},
      {60, 64, "R8"},
      {65, 65, "A8_UNORM"},
      {79, 81, "BC4"},
      {82, 84, "BC5"},
      {85, 85, "B5G6R5_UNORM"},
      {86, 86, "B5G5R5A1_UNORM"},
      {94, 96, "BC6H"},
      {97, 99, "BC7"},
      {115, 115, "B4G4R4A4_UNORM"},
  };
  for (const auto& n : names) {
    if (dxgi >= n.From && dxgi <= n.To) return n.Name;
  }
  return "DXGI format " + std::to_string(dxgi);
}

// The DX10 header's format: BC1 and BC3 in their typeless, UNORM and sRGB forms hold the bytes of
// DXT1 and DXT5, BC2 those of DXT3; R8G8B8A8 and B8G8R8A8 (and B8G8R8X8) are pixels, whose values
// are taken as they are whatever their colour space, as the blocks made of them carry none.
void ReadDxgiFormat(std::uint32_t dxgi, TLayout& layout) {
  const auto pixels = [&](int b, int g, int r, int a) {
    layout.Kind = TKind::Pixels;
    layout.PixelBytes = 4;
    layout.ByteOf[0] = b, layout.ByteOf[1] = g, layout.ByteOf[2] = r, layout.ByteOf[3] = a;
  };
  if (dxgi >= 70 && dxgi <= 72) {
    layout.Format = cache::FormatDXT1;
  } else if (dxgi >= 76 && dxgi <= 78) {
    layout.Format = cache::FormatDXT5;
  } else if (dxgi >= 73 && dxgi <= 75) {
    layout.Kind = TKind::Dxt3;
  } else if (dxgi >= 27 && dxgi <= 29) {
    pixels(2, 1, 0, 3);
  } else if (dxgi == 87 || dxgi == 90 || dxgi == 91) {
    pixels(0, 1, 2, 3);
  } else if (dxgi == 88 || dxgi == 92 || dxgi == 93) {
    pixels(0, 1, 2, -1);
  } else {
    CannotRead(DxgiName(dxgi));
  }
}

// The legacy pixel format of 24 or 32 bits with RGB masks: each mask one whole byte, an alpha
// mask where DDPF_ALPHAPIXELS says so (none: opaque).
void ReadMasks(const std::uint8_t* pixelFormat, TLayout& layout) {
  const std::uint32_t flags = base::GetLe32(pixelFormat + 4);
  const std::uint32_t bits = base::GetLe32(pixelFormat + 12);
  const std::uint32_t masks[4] = {
      base::GetLe32(pixelFormat + 24), base::GetLe32(pixelFormat + 20),
      base::GetLe32(pixelFormat + 16),
      (flags & PixelFormatAlpha) != 0 ? base::GetLe32(pixelFormat + 28) : 0};  // B, G, R, A
  const std::string name = std::to_string(bits) + "-bit RGB";
  if (bits != 24 && bits != 32) CannotRead(name);
  layout.Kind = TKind::Pixels;
  layout.PixelBytes = bits / 8;
  for (int c = 0; c < 4; ++c) {
    if (c == 3 && masks[c] == 0) continue;
    int byte = -1;
    for (int k = 0; k < static_cast<int>(layout.PixelBytes); ++k) {
      if (masks[c] == 0xFFu << (8 * k)) byte = k;
    }
    if (byte < 0) CannotRead(name + " of masks other than whole bytes");
    layout.ByteOf[c] = byte;
  }
}

// The names of the FourCCs of other kinds, as tools write them.
std::string FourCcName(const std::uint8_t* fourCc) {
  static const struct {
    const char* FourCc;
    const char* Name;
  } names[] = {{"DXT2", "DXT2 (premultiplied DXT3)"},
               {"DXT4", "DXT4 (premultiplied DXT5)"},
               {"ATI1", "BC4"},
               {"BC4U", "BC4"},
               {"BC4S", "BC4"},
               {"ATI2", "BC5"},
               {"BC5U", "BC5"},
               {"BC5S", "BC5"},
               {"RXGB", "RXGB (DXT5 of swizzled channels)"}};
  for (const auto& n : names) {
    if (FourCcIs(fourCc, n.FourCc)) return n.Name;
  }
  bool printable = true;
  for (int k = 0; k < 4; ++k) printable = printable && fourCc[k] >= 0x20 && fourCc[k] < 0x7F;
  if (printable) return "FourCC \"" + std::string(fourCc, fourCc + 4) + "\"";
  return "D3DFMT " + std::to_string(base::GetLe32(fourCc));  // 113: A16B16G16R16F, ...
}

// The header, up to the pixel data: raises every refusal of the file's kind and size.
TLayout ReadHeader(const std::uint8_t* data, std::size_t size, std::optional<TImageSize> expected,
                   std::uint32_t& width, std::uint32_t& height) {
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
  height = base::GetLe32(data + 12);
  width = base::GetLe32(data + 16);
  const std::uint32_t depth = base::GetLe32(data + 24);
  const std::uint32_t caps2 = base::GetLe32(data + 112);
  const std::uint8_t* pixelFormat = data + 76;
  const std::uint32_t pixelFlags = base::GetLe32(pixelFormat + 4);

  TLayout layout;
  if ((pixelFlags & PixelFormatFourCc) != 0) {
    const std::uint8_t* fourCc = pixelFormat + 8;
    if (FourCcIs(fourCc, "DXT1")) {
      layout.Format = cache::FormatDXT1;
    } else if (FourCcIs(fourCc, "DXT5")) {
      layout.Format = cache::FormatDXT5;
    } else if (FourCcIs(fourCc, "DXT3")) {
      layout.Kind = TKind::Dxt3;
    } else if (FourCcIs(fourCc, "DX10")) {
      if (size < HeaderBytes + Dx10Bytes) throw base::Exception("DDS is truncated");
      const std::uint8_t* dx10 = data + HeaderBytes;
      ReadDxgiFormat(base::GetLe32(dx10), layout);
      if (base::GetLe32(dx10 + 4) != Dx10Texture2D ||
          (base::GetLe32(dx10 + 8) & Dx10MiscCube) != 0 || base::GetLe32(dx10 + 12) != 1) {
        throw base::Exception("DDS is not a single 2D picture");
      }
      layout.DataAt += Dx10Bytes;
    } else {
      CannotRead(FourCcName(fourCc));
    }
  } else if ((pixelFlags & PixelFormatRgb) != 0) {
    ReadMasks(pixelFormat, layout);
  } else if ((pixelFlags & PixelFormatLuminance) != 0) {
    CannotRead("luminance");
  } else {
    CannotRead("a pixel format of flags " + base::Hex(pixelFlags));
  }
  if (layout.Kind == TKind::Blocks) layout.BlockBytes = BlockBytesOf(layout.Format);
  if (layout.Kind == TKind::Dxt3) layout.BlockBytes = 16;
  if ((caps2 & (Caps2CubeMap | Caps2Volume)) != 0 || ((flags & FlagDepth) != 0 && depth > 1)) {
    throw base::Exception("DDS is not a single 2D picture");
  }
  if (width == 0 || height == 0) Corrupt("width or height 0");
  RequireImageFits({width, height}, expected);
  return layout;
}

std::uint64_t LevelBytes(const TLayout& layout, std::uint32_t width, std::uint32_t height) {
  if (layout.Kind == TKind::Pixels) return std::uint64_t{width} * height * layout.PixelBytes;
  return std::uint64_t{(width + 3) / 4} * ((height + 3) / 4) * layout.BlockBytes;
}

// How many levels are read, and their bytes: of blocks as many as asked for and the file holds
// (its mip count, 0 taken as 1); of pixels the top level alone, as the levels are made from it.
std::size_t LevelsToRead(const std::uint8_t* header, const TLayout& layout, std::size_t wanted,
                         std::uint32_t width, std::uint32_t height, std::uint64_t& bytes) {
  const std::uint32_t mipCount = std::max<std::uint32_t>(1, base::GetLe32(header + 28));
  const std::size_t most =
      layout.Kind == TKind::Blocks ? std::min<std::size_t>(wanted, mipCount) : 1;
  bytes = LevelBytes(layout, width, height);
  std::size_t levels = 1;
  for (std::uint32_t w = width, h = height; levels < most && (w > 1 || h > 1); ++levels) {
    w = std::max<std::uint32_t>(1, w / 2);
    h = std::max<std::uint32_t>(1, h / 2);
    bytes += LevelBytes(layout, w, h);
  }
  return levels;
}

TRaster DecodeDxt3(const std::uint8_t* blocks, std::uint32_t width, std::uint32_t height) {
  const std::size_t across = (width + 3) / 4, down = (height + 3) / 4;
  const auto w = static_cast<std::uint16_t>(width), h = static_cast<std::uint16_t>(height);
  TRaster raster(w, h, w, h);
  TColor block[16];
  for (std::size_t by = 0; by < down; ++by) {
    for (std::size_t bx = 0; bx < across; ++bx, blocks += 16) {
      DecodeDXT3Block(blocks, block, 4);
      for (std::size_t y = 0; y < 4 && 4 * by + y < height; ++y) {
        for (std::size_t x = 0; x < 4 && 4 * bx + x < width; ++x) {
          raster.Row(4 * by + y)[4 * bx + x] = block[4 * y + x];
        }
      }
    }
  }
  return raster;
}

TRaster DecodePixels(const TLayout& layout, const std::uint8_t* pixels, std::uint32_t width,
                     std::uint32_t height) {
  const auto w = static_cast<std::uint16_t>(width), h = static_cast<std::uint16_t>(height);
  TRaster raster(w, h, w, h);
  const int* at = layout.ByteOf;
  for (std::size_t y = 0; y < height; ++y) {
    TColor* out = raster.Row(y);
    for (std::size_t x = 0; x < width; ++x, pixels += layout.PixelBytes) {
      out[x] = {pixels[at[0]], pixels[at[1]], pixels[at[2]],
                at[3] < 0 ? std::uint8_t{255} : pixels[at[3]]};
    }
  }
  return raster;
}

}  // namespace

void CollectDds(TForwardReader& in, std::optional<TImageSize> expected, std::size_t levels) {
  std::vector<std::uint8_t>& bytes = in.Bytes();
  if (in.Take(HeaderBytes) < HeaderBytes) return;  // the reader finds it short
  if ((base::GetLe32(bytes.data() + 80) & PixelFormatFourCc) != 0 &&
      FourCcIs(bytes.data() + 84, "DX10") && in.Take(Dx10Bytes) < Dx10Bytes) {
    return;
  }
  const std::uint64_t needed = DdsBytesToRead(bytes.data(), bytes.size(), expected, levels);
  in.Take(needed - bytes.size());
}

std::uint64_t DdsBytesToRead(const std::uint8_t* data, std::size_t size,
                             std::optional<TImageSize> expected, std::size_t levels) {
  std::uint32_t width = 0, height = 0;
  const TLayout layout = ReadHeader(data, size, expected, width, height);
  std::uint64_t bytes = 0;
  LevelsToRead(data, layout, levels, width, height, bytes);
  return layout.DataAt + bytes;
}

TImage ReadDds(const std::uint8_t* data, std::size_t size, std::optional<TImageSize> expected,
               std::size_t levels) {
  std::uint32_t width = 0, height = 0;
  const TLayout layout = ReadHeader(data, size, expected, width, height);
  std::uint64_t bytes = 0;
  const std::size_t count = LevelsToRead(data, layout, levels, width, height, bytes);
  if (size - layout.DataAt < bytes) throw base::Exception("DDS is truncated");
  const std::uint8_t* at = data + layout.DataAt;

  TImage image;
  image.Format = TImageFormat::Dds;
  switch (layout.Kind) {
    case TKind::Blocks: {
      TDdsImage& dds = image.Dds.emplace();
      dds.Format = layout.Format;
      dds.Width = static_cast<std::uint16_t>(width);
      dds.Height = static_cast<std::uint16_t>(height);
      dds.Levels = count;
      base::SizeTo([&] { dds.Blocks.assign(at, at + bytes); });
      break;
    }
    case TKind::Dxt3:
      image.Raster.emplace(DecodeDxt3(at, width, height));
      image.DecodedFrom = "DXT3";
      break;
    case TKind::Pixels:
      image.Raster.emplace(DecodePixels(layout, at, width, height));
      break;
  }
  return image;
}

}  // namespace image
