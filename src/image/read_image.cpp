#include "image/read_image.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "base/errors.h"
#include "cache/catalogue.h"
#include "image/dxt.h"

namespace image {
namespace {

constexpr std::uint32_t MaxSide = 65535;

std::string SizeText(std::uint32_t width, std::uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

const char* FormatName(std::uint16_t format) {
  return format == cache::FormatDXT1 ? "DXT1" : format == cache::FormatDXT5 ? "DXT5" : "?";
}

// The texture's size as a TImageSize: an expected size given to a reader need not fit 16 bits.
void RequireSameSize(TImageSize image, TImageSize texture) {
  if (image.Width != texture.Width || image.Height != texture.Height) {
    throw base::Exception("Image is " + SizeText(image.Width, image.Height) + ", texture is " +
                          SizeText(texture.Width, texture.Height));
  }
}

}  // namespace

void RequireImageSize(TImageSize image, std::uint16_t width, std::uint16_t height) {
  RequireSameSize(image, {width, height});
}

void RequireImageFits(TImageSize image, std::optional<TImageSize> expected) {
  if (expected && (image.Width != expected->Width || image.Height != expected->Height)) {
    throw EOtherSize("Image is " + SizeText(image.Width, image.Height) + ", texture is " +
                     SizeText(expected->Width, expected->Height));
  }
  if (image.Width > MaxSide || image.Height > MaxSide) {
    throw base::Exception("Image is " + SizeText(image.Width, image.Height) + ", larger than " +
                          SizeText(MaxSide, MaxSide));
  }
}

void RequireDdsFormat(std::uint16_t ddsFormat, std::uint16_t textureFormat) {
  if (ddsFormat != textureFormat) {
    throw base::Exception(std::string("DDS is ") + FormatName(ddsFormat) + ", texture is " +
                          FormatName(textureFormat));
  }
}

std::vector<std::uint8_t> WholeBlocksOf(const TDdsImage& dds) {
  const std::size_t blockBytes = BlockBytesOf(dds.Format);
  const std::size_t storedAcross = (dds.Width + 3u) / 4u;
  const std::size_t rowBytes = dds.Width / 4u * blockBytes;
  const std::size_t down = dds.Height / 4u;
  std::vector<std::uint8_t> blocks;
  base::SizeTo([&] { blocks.resize(rowBytes * down); });
  for (std::size_t by = 0; by < down; ++by) {
    std::copy_n(dds.Blocks.data() + by * storedAcross * blockBytes, rowBytes,
                blocks.data() + by * rowBytes);
  }
  return blocks;
}

std::vector<std::uint8_t> DdsLevelsOf(const TDdsImage& dds, const std::vector<TMipLevel>& levels) {
  std::vector<std::uint8_t> blocks;
  if (levels.size() < 2) return blocks;
  const std::size_t top =
      std::size_t{(dds.Width + 3u) / 4u} * ((dds.Height + 3u) / 4u) * BlockBytesOf(dds.Format);
  const std::size_t bytes = levels.back().Offset + levels.back().Bytes - levels[1].Offset;
  base::SizeTo([&] { blocks.assign(dds.Blocks.data() + top, dds.Blocks.data() + top + bytes); });
  return blocks;
}

TImage ReadImage(TImageFormat format, const std::uint8_t* data, std::size_t size,
                 std::optional<TImageSize> expected, std::size_t ddsLevels) {
  TImage image;
  image.Format = format;
  switch (format) {
    case TImageFormat::Png:
      image.Raster.emplace(ReadPng(data, size, expected));
      break;
    case TImageFormat::Tga:
      image.Raster.emplace(ReadTga(data, size, expected));
      break;
    case TImageFormat::Dds:
      image = ReadDds(data, size, expected, ddsLevels);
      break;
  }
  return image;
}

TImage ReadImage(TImageFormat format, base::TFile& file, std::optional<TImageSize> expected,
                 std::size_t ddsLevels) {
  // The file's size is a hint only: whatever it says, reading goes on to the end of the file.
  struct stat info;
  std::size_t hint = 0;
  if (::fstat(file.Fd(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    hint = static_cast<std::size_t>(info.st_size);
  }
  std::vector<std::uint8_t> bytes;
  std::size_t filled = 0;
  base::SizeTo([&] { bytes.resize(std::max<std::size_t>(hint, 1) + 1); });
  while (true) {
    filled += file.ReadUpTo(bytes.data() + filled, bytes.size() - filled);
    if (filled < bytes.size()) break;  // ReadUpTo stops short only at the end of the file
    base::SizeTo([&] { bytes.resize(bytes.size() * 2); });
  }
  return ReadImage(format, bytes.data(), filled, expected, ddsLevels);
}

}  // namespace image
