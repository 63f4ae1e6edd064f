#pragma once

#include <fcntl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/file.h"
#include "image/texture.h"
#include "output/replacement.h"

// Where an exported texture goes: the image layer decodes and encodes, this places the file.
namespace batch {

struct TExportOptions : image::TDecodeOptions {
  std::string OutputFile;  // the image file to write
  output::TPathPolicy OutputPolicy = output::TPathPolicy::AsGiven;
  int OutputRoot = AT_FDCWD;  // with Beneath: the folder OutputFile must stay in
  output::TFilesBeingRead
      Inputs;  // files the output must not be (the catalogue); the data file is added
  // Ahead of its turn: nothing stood beneath OutputRoot when the batch began, so the target is
  // not looked at, and the commit renames only onto a missing one.
  bool FreshRoot = false;
  // --no-clobber: whatever stands at OutputFile stays; the file is written only where nothing
  // stands, and raises EFOpenError with SystemError() EEXIST otherwise.
  output::TExisting Existing = output::TExisting::Replace;
};

// Exports one texture: fetches and inflates its payload, decodes its 4x4 blocks into a raster (not
// for DDS, which keeps the blocks) and replaces OutputFile with the image in Format (old content
// or the whole new image, never a part). Raises the fetch's errors; Exception "Unsupported
// format(%x)", EReadError (a payload shorter than its blocks) and, for PNG and DDS, Exception
// "PNG (DDS) cannot hold an image of width or height 0", before the output is touched;
// EOutOfMemory; EFOpenError quoting OutputFile; EWriteError. Returns the identity of the file
// written, which now stands at OutputFile.
base::TFileId ExportTexture(std::uint16_t format, std::uint32_t offset, std::uint32_t packedSize,
                            std::uint32_t unpackedSize, std::uint16_t width, std::uint16_t height,
                            const TExportOptions& options);

// With --no-clobber (Existing Keep): the identity of the file or symlink that stands at OutputFile
// beneath OutputRoot, which the export then keeps without decoding anything (unless the batch
// wrote it itself). Nothing where nothing stands or the option is not given; anything else there
// (a folder, a FIFO) is met by the export as without the option.
std::optional<base::TFileId> StandingToKeep(const TExportOptions& options);

// The output steps of ExportTexture for a decoded texture: replaces OutputFile with the image and
// returns the identity of the file written.
base::TFileId WriteDecoded(const image::TDecodedTexture& decoded, const TExportOptions& options);

// The output steps for work done ahead of its turn, beneath OutputRoot: writes the image to a
// finished temporary file beside OutputFile and commits nothing. Gives up, with the reason,
// wherever the output has to wait for its turn: a folder to make, anything unusual at the path,
// a temporary file that cannot be made or written. With a prepared output, `written` is the
// identity of the temporary file, which the commit puts at OutputFile.
output::TPrepared WriteAhead(const image::TDecodedTexture& decoded, const TExportOptions& options,
                             base::TFileId& written);

}  // namespace batch
