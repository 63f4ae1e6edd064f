/*
 * Turns a cached DXT1 or DXT5 texture into pixels and writes it as TGA, PNG or DDS. DecodeTexture
 * fetches the payload, checks it against the format and size, and fills a raster unless DDS is
 * asked for. WriteImage then takes the result: TGA and PNG are written from the raster, DDS from
 * the payload's blocks as they were fetched.
 */
#include "image/texture.h"

#include <array>

#include "base/bytes.h"
#include "base/errors.h"
#include "cache/catalogue.h"
#include "cache/payload.h"
#include "image/dds.h"
#include "image/dxt.h"
#include "image/png.h"

namespace image {
namespace {

struct TBlockFormat {
  TRowDecoder DecodeRow;  // one row of blocks at a time
  std::size_t BlockBytes;
};

TBlockFormat BlockFormatOf(std::uint16_t format) {
  const std::size_t bytes = BlockBytesOf(format);  // the format is checked there
  // Whatever is not DXT1 gets the DXT5 decoder, so a format newly accepted by BlockBytesOf needs
  // its own case here.
  return {format == cache::FormatDXT1 ? DecodeDXT1Blocks : DecodeDXT5Blocks, bytes};
}

// The decoders trust their blocks to lie inside the payload; a short payload stops here.
void RequirePayloadFor(const TBlockFormat& blocks, std::uint16_t width, std::uint16_t height,
                       const cache::TBuffer& payload) {
  // Only whole 4x4 blocks count: 10x6 in DXT1 needs 2 * 1 blocks of 8 bytes, 16 in all. A side
  // below 4 needs none.
  const std::uint64_t needed = std::uint64_t{width / 4u} * (height / 4u) * blocks.BlockBytes;
  if (payload.Size() < needed) throw base::EReadError();
}

void DecodeRaster(const TBlockFormat& blocks, const std::uint8_t* payload, TRaster& raster,
                  bool noAlpha) {
  const std::size_t across = raster.Width() / 4u;
  const std::size_t down = raster.Height() / 4u;
  const std::ptrdiff_t step = raster.RowStep();
  for (std::size_t by = 0; by < down; ++by) {
    // Each row of blocks covers four pixel rows, so by = 2 starts at pixel row 8.
    blocks.DecodeRow(payload, across, raster.Row(4 * by), step, noAlpha);
    payload += across * blocks.BlockBytes;
  }
}

}  // namespace

void WriteTga(base::TFile& out, const TRaster& raster) {
  std::array<std::uint8_t, 18> header{};  // fields not set here stay 0, the descriptor byte too
  header[2] = 2;                          // uncompressed true-colour
  base::PutLe16(&header[12], raster.Width());
  base::PutLe16(&header[14], raster.Height());
  header[16] = 32;  // bits per pixel
  // A zero descriptor byte puts the origin at the bottom left, hence the rows go out bottom first.
  iovec parts[2] = {{header.data(), header.size()},
                    {const_cast<TColor*>(raster.BottomUp()), raster.ByteSize()}};
  out.WriteExactly(parts, 2);
}

// For TGA and PNG the texture must hold a raster; one decoded for DDS has none to dereference.
void WriteImage(base::TFile& out, const TDecodedTexture& decoded, TImageFormat format) {
  switch (format) {
    case TImageFormat::Tga:
      WriteTga(out, *decoded.Raster);
      break;
    case TImageFormat::Png:
      WritePng(out, *decoded.Raster);
      break;
    case TImageFormat::Dds:
      WriteDds(out, decoded.Format, decoded.Width, decoded.Height, decoded.Fetch.Payload.Data(),
               decoded.Chain);
      break;
  }
}

TDecodedTexture DecodeTexture(std::uint16_t format, std::uint32_t offset, std::uint32_t packedSize,
                              std::uint32_t unpackedSize, std::uint16_t width, std::uint16_t height,
                              const TDecodeOptions& options) {
  TDecodedTexture decoded{cache::FetchPayload(options.DataFile, offset, packedSize, unpackedSize),
                          std::nullopt,
                          format,
                          width,
                          height,
                          {}};
  const TBlockFormat blocks = BlockFormatOf(format);  // nothing touched yet
  RequirePayloadFor(blocks, width, height, decoded.Fetch.Payload);
  if (options.Format == TImageFormat::Png) RequirePngSize(width, height);
  if (options.Format == TImageFormat::Dds) RequireDdsSize(width, height);
  decoded.Chain = FindMipChain(format, width, height, decoded.Fetch.Payload.Size());
  if (options.Format != TImageFormat::Dds) {
    // The pixel area is cut to whole blocks, 8x4 for a 10x6 texture, while decoded keeps the full
    // width and height.
    decoded.Raster.emplace(width, height, 4u * (width / 4u), 4u * (height / 4u));
    DecodeRaster(blocks, decoded.Fetch.Payload.Data(), *decoded.Raster, options.NoAlpha);
  }
  return decoded;
}

}  // namespace image
