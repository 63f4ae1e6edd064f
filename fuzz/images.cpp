// Reads arbitrary bytes as a PNG, a TGA and a DDS image, and checks what comes back: a picture or
// blocks of the size the header gave, the same again when that size is expected and the mismatch
// message when another is; a picture written by this tool's own writer and read again unchanged;
// and, for small pictures, blocks encoded from them that decode back into pictures whose blocks
// are all kept when encoded once more over themselves.
//
// Input: the image bytes. Images whose header declares more than MaxPixels pixels are skipped
// before reading, since the picture's memory is asked for as soon as the header is read.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "base/errors.h"
#include "base/file.h"
#include "cache/catalogue.h"
#include "fuzz_support.h"
#include "image/dds.h"
#include "image/encode.h"
#include "image/png.h"
#include "image/read_image.h"
#include "image/texture.h"

namespace {

using image::TImageFormat;

constexpr std::uint64_t MaxPixels = std::uint64_t{4} << 20;
constexpr std::uint64_t MaxEncodedPixels = 64 * 64;
constexpr std::uint64_t MaxWrittenPixels = std::uint64_t{1} << 18;

std::uint32_t GetBe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The size the header claims, as each reader finds it first (IHDR comes first in a PNG).
std::uint64_t DeclaredPixels(TImageFormat format, const std::uint8_t* data, std::size_t size) {
  switch (format) {
    case TImageFormat::Png:
      return size >= 24 ? std::uint64_t{GetBe32(data + 16)} * GetBe32(data + 20) : 0;
    case TImageFormat::Tga:
      return size >= 18 ? std::uint64_t{base::GetLe16(data + 12)} * base::GetLe16(data + 14) : 0;
    case TImageFormat::Dds:
      return size >= 20 ? std::uint64_t{base::GetLe32(data + 12)} * base::GetLe32(data + 16) : 0;
  }
  return 0;
}

std::string Pixels(const image::TRaster& raster) {
  return std::string(reinterpret_cast<const char*>(raster.BottomUp()), raster.ByteSize());
}

// A file in memory for the writers, read back through the readers' file path.
base::TFile MemoryFile() {
  const int fd = ::memfd_create("image", MFD_CLOEXEC);
  if (fd < 0) fuzzsupport::Fail("cannot make a memory file");
  return base::TFile(fd);
}

image::TImage WrittenAndReadBack(TImageFormat format, const image::TImage& image) {
  base::TFile file = MemoryFile();
  if (format == TImageFormat::Png) {
    image::WritePng(file, *image.Raster);
  } else if (format == TImageFormat::Tga) {
    image::WriteTga(file, *image.Raster);
  } else {
    const std::vector<std::uint8_t> whole = image::WholeBlocksOf(*image.Dds);
    image::WriteDds(file, image.Dds->Format, image.Dds->Width, image.Dds->Height, whole.data());
  }
  if (::lseek(file.Fd(), 0, SEEK_SET) != 0) fuzzsupport::Fail("cannot rewind the memory file");
  return image::ReadImage(format, file);
}

void CheckEncoding(const image::TRaster& raster, std::uint16_t format) {
  image::TEncodeOptions options;
  options.Quality = image::TQuality::Fast;
  options.Grid = image::TBlockGrid::Padded;
  const image::TEncodedBlocks encoded = image::EncodeBlocks(raster, format, options);
  const std::size_t across = (raster.Width() + 3u) / 4u, down = (raster.Height() + 3u) / 4u;
  FUZZ_CHECK(encoded.BlockCount == across * down, "block count");
  FUZZ_CHECK(encoded.Bytes.size() == encoded.BlockCount * image::BlockBytesOf(format),
             "encoded size");
  const image::TRaster decoded = image::DecodeBlocks(format, raster.Width(), raster.Height(),
                                                     options.Grid, encoded.Bytes.data());
  const image::TEncodedBlocks again =
      image::EncodeBlocks(decoded, format, options, encoded.Bytes.data(), encoded.Bytes.size());
  FUZZ_CHECK(again.BlocksKept == again.BlockCount, "a block that decodes to itself not kept");
  FUZZ_CHECK(again.Bytes == encoded.Bytes, "kept blocks changed");
}

void Check(TImageFormat format, const std::uint8_t* data, std::size_t size,
           const image::TImage& image) {
  std::uint32_t width = 0, height = 0;
  // A DDS of DXT1 or DXT5 comes back as blocks; of DXT3 or uncompressed pixels, as pixels.
  const bool blocks = format == TImageFormat::Dds && image.Dds;
  if (blocks) {
    FUZZ_CHECK(!image.Raster, "DDS read as blocks and pixels");
    const image::TDdsImage& dds = *image.Dds;
    FUZZ_CHECK(dds.Format == cache::FormatDXT1 || dds.Format == cache::FormatDXT5, "DDS format");
    FUZZ_CHECK(dds.Width > 0 && dds.Height > 0, "DDS of an empty picture");
    FUZZ_CHECK(dds.Blocks.size() == std::size_t{(dds.Width + 3u) / 4u} * ((dds.Height + 3u) / 4u) *
                                        image::BlockBytesOf(dds.Format),
               "DDS blocks of the wrong size");
    width = dds.Width, height = dds.Height;
  } else {
    FUZZ_CHECK(image.Raster && !image.Dds, "picture read without pixels");
    width = image.Raster->Width(), height = image.Raster->Height();
    FUZZ_CHECK(format == TImageFormat::Tga || (width > 0 && height > 0), "PNG of an empty picture");
  }

  // The same with the size expected, and a mismatch with another.
  const image::TImage expected =
      image::ReadImage(format, data, size, image::TImageSize{width, height});
  if (blocks) {
    FUZZ_CHECK(expected.Dds->Blocks == image.Dds->Blocks, "DDS read twice differs");
  } else {
    FUZZ_CHECK(Pixels(*expected.Raster) == Pixels(*image.Raster), "picture read twice differs");
  }
  try {
    image::ReadImage(format, data, size, image::TImageSize{width + 1, height});
    fuzzsupport::Fail("another size expected, and none refused");
  } catch (const base::Exception& e) {
    const std::string want = "Image is " + std::to_string(width) + "x" + std::to_string(height) +
                             ", texture is " + std::to_string(width + 1) + "x" +
                             std::to_string(height);
    FUZZ_CHECK(e.Message() == want, "size mismatch message: " + e.Message());
  }

  // This tool's writer and the reader agree on every picture they both can hold.
  // The tool writes DDS of blocks only.
  if (std::uint64_t{width} * height <= MaxWrittenPixels &&
      (format != TImageFormat::Png || (width > 0 && height > 0)) &&
      (format != TImageFormat::Dds || blocks)) {
    const image::TImage back = WrittenAndReadBack(format, image);
    if (blocks) {
      FUZZ_CHECK(image::WholeBlocksOf(*back.Dds) == image::WholeBlocksOf(*image.Dds),
                 "DDS written and read back differs");
    } else {
      FUZZ_CHECK(Pixels(*back.Raster) == Pixels(*image.Raster),
                 "picture written and read back differs");
    }
  }

  if (image.Raster && std::uint64_t{width} * height <= MaxEncodedPixels) {
    CheckEncoding(*image.Raster, (data[size - 1] & 1) != 0 ? cache::FormatDXT5 : cache::FormatDXT1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzsupport::AddDefaultFlags(argc, argv, fuzzsupport::MemoryFlags());
  fuzzsupport::RequestCap() = std::size_t{64} << 20;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const image::TImageFormatInfo& info : image::ImageFormats) {
    if (DeclaredPixels(info.Format, data, size) > MaxPixels) continue;
    image::TImage image;
    try {
      image = image::ReadImage(info.Format, data, size);
    } catch (const base::Exception&) {
      continue;  // the family's errors are the expected outcome of most inputs
    }
    Check(info.Format, data, size, image);
  }
  return 0;
}
