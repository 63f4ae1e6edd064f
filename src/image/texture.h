#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/file.h"
#include "cache/payload.h"
#include "image/formats.h"
#include "image/mip_chain.h"
#include "image/raster.h"

namespace image {

// What decoding a texture needs: where its payload lies and what it is decoded for.
struct TDecodeOptions {
  std::string DataFile;  // where the payloads lie
  TImageFormat Format = TImageFormat::Tga;
  bool NoAlpha = false;  // every decoded pixel opaque (not for DDS, which decodes nothing)
};

// A texture made ready for its output: the fetch, which still holds the data file and the blocks,
// and the picture decoded from them (none for DDS).
struct TDecodedTexture {
  cache::PayloadFetch Fetch;
  std::optional<TRaster> Raster;
  std::uint16_t Format = 0;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  TMipChain Chain;  // the first payload's, which a DDS holds whole
};

// Writes the 18-byte header and the pixel rows, bottom row first, in one gathered write.
void WriteTga(base::TFile& out, const TRaster& raster);

// Writes a decoded texture in `format`.
void WriteImage(base::TFile& out, const TDecodedTexture& decoded, TImageFormat format);

// Fetches and inflates a texture's payload and decodes its 4x4 blocks into a raster (not for DDS,
// which keeps the blocks), for an output in options.Format; touches no output. Raises the fetch's
// errors; Exception "Unsupported format(%x)", EReadError (a payload shorter than its blocks) and,
// for PNG and DDS, Exception "PNG (DDS) cannot hold an image of width or height 0"; EOutOfMemory.
TDecodedTexture DecodeTexture(std::uint16_t format, std::uint32_t offset, std::uint32_t packedSize,
                              std::uint32_t unpackedSize, std::uint16_t width, std::uint16_t height,
                              const TDecodeOptions& options);

}  // namespace image
