#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/file.h"
#include "cache/payload.h"
#include "image/formats.h"
#include "image/raster.h"
#include "output/replacement.h"

namespace image {

struct TExportOptions {
  std::string DataFile;    // where the payloads lie
  std::string OutputFile;  // the image file to write
  TImageFormat Format = TImageFormat::Tga;
  bool NoAlpha = false;  // every decoded pixel opaque (not for DDS, which decodes nothing)
  output::TPathPolicy OutputPolicy = output::TPathPolicy::AsGiven;
  int OutputRoot = AT_FDCWD;  // with Beneath: the folder OutputFile must stay in
};

// A texture made ready for its output: the fetch, which still holds the data file and the blocks,
// and the picture decoded from them (none for DDS).
struct TDecodedTexture {
  cache::PayloadFetch Fetch;
  std::optional<TRaster> Raster;
  std::uint16_t Format = 0;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
};

// Writes the 18-byte header and the pixel rows, bottom row first, in one gathered write.
void WriteTga(base::TFile& out, const TRaster& raster);

// Writes a decoded texture in `format`.
void WriteImage(base::TFile& out, const TDecodedTexture& decoded, TImageFormat format);

// Exports one texture: fetches and inflates its payload, decodes its 4x4 blocks into a raster (not
// for DDS, which keeps the blocks) and replaces OutputFile with the image in Format (old content
// or the whole new image, never a part). Raises the fetch's errors; Exception "Unsupported
// format(%x)", EReadError (a payload shorter than its blocks) and, for PNG and DDS, Exception
// "PNG (DDS) cannot hold an image of width or height 0", before the output is touched;
// EOutOfMemory; EFOpenError quoting OutputFile; EWriteError.
void ExportTexture(std::uint16_t format, std::uint32_t offset, std::uint32_t packedSize,
                   std::uint32_t unpackedSize, std::uint16_t width, std::uint16_t height,
                   const TExportOptions& options);

// The steps of ExportTexture before the output is touched, for an output in options.Format.
// Raises what ExportTexture raises up to that point.
TDecodedTexture DecodeTexture(std::uint16_t format, std::uint32_t offset, std::uint32_t packedSize,
                              std::uint32_t unpackedSize, std::uint16_t width, std::uint16_t height,
                              const TExportOptions& options);

// The output steps of ExportTexture for a decoded texture: replaces OutputFile with the image.
void WriteDecoded(const TDecodedTexture& decoded, const TExportOptions& options);

// The output steps for work done ahead of its turn, beneath OutputRoot: writes the image to a
// finished temporary file beside OutputFile and commits nothing. Gives up, with the reason,
// wherever the output has to wait for its turn: a folder to make, anything unusual at the path,
// a temporary file that cannot be made or written.
output::TPrepared WriteAhead(const TDecodedTexture& decoded, const TExportOptions& options);

}  // namespace image
