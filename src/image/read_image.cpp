/*
 * Checks an image's size and format against a texture's, cuts DDS blocks into the layouts a
 * payload holds, and reads images from memory or from an open file. The file form of ReadImage has
 * the format's collector pull bytes through a TForwardReader into one vector, then passes that
 * vector to the memory form, which picks the decoder. A DDS header is therefore parsed twice, once
 * to learn how many bytes to fetch and once to decode them.
 */
#include "image/read_image.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>

#include "base/errors.h"
#include "cache/catalogue.h"
#include "image/dxt.h"
#include "image/file_reader.h"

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

// The mismatch is tested first, so a 70000x4 image against an expected 64x64 raises EOtherSize.
// The limit still applies when the sizes agree, as an expected side has 32 bits; readers narrow
// the sides to 16 bits after this call.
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
  // Rounded up, unlike the kept width below: a 10x6 DXT1 picture stores 3x2 blocks of 8 bytes, of
  // which 2x1 are kept, so rows are copied 16 bytes at a time from a source stride of 24. A side
  // under 4 gives an empty result.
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
  // Without a second level there is no levels[1] to measure from.
  if (levels.size() < 2) return blocks;
  const std::size_t top =
      std::size_t{(dds.Width + 3u) / 4u} * ((dds.Height + 3u) / 4u) * BlockBytesOf(dds.Format);
  // Only differences of offsets count, so it does not matter where the chain's offsets start; the
  // levels must lie back to back.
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
      // Replaces the whole image, since ReadDds decides whether Raster or Dds is filled.
      image = ReadDds(data, size, expected, ddsLevels);
      break;
  }
  return image;
}

// Appends up to `count` bytes and returns how many came; fewer means the file ended. Asked for 40
// MiB of a file with 20 MiB left, it reads 16, then 4, and stops.
std::size_t TForwardReader::Take(std::uint64_t count) {
  const std::size_t had = bytes_.size();
  // The bytes are asked for in pieces, so that a count the file cannot back costs no memory.
  constexpr std::uint64_t Piece = std::uint64_t{1} << 24;
  std::uint64_t left = count;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min(left, Piece));
    const std::size_t at = bytes_.size();
    base::SizeTo([&] { bytes_.resize(at + want); });
    const std::size_t got = file_.ReadUpTo(bytes_.data() + at, want);
    // Drops the unread tail, so the vector's size is the number of bytes really read.
    bytes_.resize(at + got);
    if (got < want) break;  // ReadUpTo stops short only at the end of the file
    left -= want;
  }
  return bytes_.size() - had;
}

void TForwardReader::Skip(std::uint64_t count) {
  if (count == 0) return;
  // A count beyond off_t cannot be passed to lseek, and a pipe cannot seek; both fall through to
  // reading and discarding.
  if (count <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) &&
      ::lseek(file_.Fd(), static_cast<off_t>(count), SEEK_CUR) >= 0) {
    return;  // past the end the next read finds nothing, as a read would have
  }
  std::uint8_t scratch[65536];
  while (count > 0) {
    const std::size_t got = file_.ReadUpTo(
        scratch, static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof scratch)));
    if (got == 0) return;
    count -= got;
  }
}

TImage ReadImage(TImageFormat format, base::TFile& file, std::optional<TImageSize> expected,
                 std::size_t ddsLevels) {
  std::vector<std::uint8_t> bytes;
  TForwardReader in(file, bytes);
  switch (format) {
    case TImageFormat::Png:
      CollectPng(in, expected);
      break;
    case TImageFormat::Tga:
      CollectTga(in, expected);
      break;
    case TImageFormat::Dds:
      // Raises a bad header's refusal here, but leaves a file cut short for ReadDds to report.
      CollectDds(in, expected, ddsLevels);
      break;
  }
  return ReadImage(format, bytes.data(), bytes.size(), expected, ddsLevels);
}

}  // namespace image
