#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "batch/export.h"
#include "cache/catalogue.h"
#include "image/formats.h"

// What the export of all textures is given, and what one texture of it asks for.
namespace batch {

// The textures of a batch, in catalogue order: all of them, or those --match selected.
using TBatchList = std::vector<const cache::TTexture*>;

struct TBatchOptions {
  std::string DataFile;
  bool NoAlpha = false;
  image::TImageFormat Format = image::TImageFormat::Tga;
  int Folder = AT_FDCWD;           // the folder the names stay in
  output::TFilesBeingRead Inputs;  // files no export may replace (the catalogue)
  // --no-clobber: what stands at a texture's path stays, and only the missing files are written.
  output::TExisting Existing = output::TExisting::Replace;
};

// Where the export of all textures writes a texture: its name and the format's extension,
// relative to the batch's folder.
std::string BatchOutputPath(std::string_view name, image::TImageFormat format);

// The one export of `texture` in the batch, in turn or ahead: its file beneath the batch's folder.
TExportOptions ExportOptionsFor(const TBatchOptions& batch, const cache::TTexture& texture);

// The work an export does, as bytes: the picture it writes (TGA) or compresses (PNG), or the
// blocks it copies (DDS).
std::uint64_t WorkBytes(const cache::TTexture& texture, image::TImageFormat format);

// Whether a texture is exported ahead of its turn: in a fresh folder every one with fragments,
// elsewhere one of at least 128 x 128 pixels; the rest are exported in turn by the reporting
// thread.
bool WorthDoingAhead(const cache::TTexture& texture, bool freshFolder);

// What an export holds at its peak: the compressed copy and the payload, and the picture (TGA),
// the picture with its filtered rows and their compressed form (PNG), or nothing more (DDS).
std::uint64_t PeakBytes(const cache::TTexture& texture, image::TImageFormat format);

}  // namespace batch
