/*
 * Checks a caller's pixel buffer, copies it into an image::TRaster and passes that to the image
 * library, whose block bytes come back as a string. The DXT1 and DXT5 entry points differ only in
 * the format they give to Encode; EncodeWithMipChain also has the lower levels made from a raster
 * of its own and appends them.
 */
#include "dxt_encoder.h"

#include <cstring>
#include <stdexcept>

#include "cache/catalogue.h"
#include "image/encode.h"
#include "image/mip_levels.h"
#include "image/raster.h"

namespace tools {
namespace {

image::TRaster RasterOf(const std::vector<std::uint8_t>& bgra, int width, int height) {
  // These tests come before the casts to 16 bits, which would turn 65540 into 4. The sign needs
  // its own test, since -4 % 4 is 0 too.
  if (width <= 0 || height <= 0 || width % 4 != 0 || height % 4 != 0 || width > 65535 ||
      height > 65535) {
    throw std::invalid_argument("width and height must be multiples of 4 from 4 to 65532");
  }
  const auto w = static_cast<std::uint16_t>(width), h = static_cast<std::uint16_t>(height);
  // Widened to size_t first: 65532 * 65532 does not fit the int that two 16-bit factors are
  // promoted to.
  if (bgra.size() != std::size_t{w} * h * 4) {
    throw std::invalid_argument("pixel buffer does not hold width*height*4 bytes");
  }
  // The buffer's bytes are TColors already (B, G, R, A); only the order of the rows differs.
  image::TRaster raster(w, h, w, h);
  for (std::size_t y = 0; y < h; ++y) {
    std::memcpy(static_cast<void*>(raster.Row(y)), &bgra[y * w * 4], std::size_t{w} * 4);
  }
  return raster;
}

image::TEncodeOptions OnThreads(unsigned threads) {
  image::TEncodeOptions options;
  options.Threads = threads;
  return options;
}

std::string Encode(std::uint16_t format, const std::vector<std::uint8_t>& bgra, int width,
                   int height, unsigned threads) {
  const image::TEncodedBlocks blocks =
      image::EncodeBlocks(RasterOf(bgra, width, height), format, OnThreads(threads));
  return std::string(blocks.Bytes.begin(), blocks.Bytes.end());
}

}  // namespace

std::string EncodeDXT1(const std::vector<std::uint8_t>& bgra, int width, int height,
                       unsigned threads) {
  return Encode(cache::FormatDXT1, bgra, width, height, threads);
}

std::string EncodeDXT5(const std::vector<std::uint8_t>& bgra, int width, int height,
                       unsigned threads) {
  return Encode(cache::FormatDXT5, bgra, width, height, threads);
}

std::string EncodeWithMipChain(std::uint16_t format, const std::vector<std::uint8_t>& bgra,
                               int width, int height, TChainEnd end, unsigned threads) {
  const image::TRaster raster = RasterOf(bgra, width, height);
  const std::vector<image::TMipLevel> levels = image::ChainLevels(
      format, raster.Width(), raster.Height(),
      end == TChainEnd::OnePixel ? image::TChainEnd::OnePixel : image::TChainEnd::FourPixels);
  const std::vector<std::uint8_t> below =
      image::EncodeMipLevels(raster, format, levels, OnThreads(threads));
  // The full-size blocks come first, then the smaller levels. Encode takes the buffer, not the
  // raster, so the checks and the copy run a second time here.
  return Encode(format, bgra, width, height, threads) + std::string(below.begin(), below.end());
}

}  // namespace tools
