#pragma once

#include <fcntl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "batch/find_images.h"
#include "cache/payload_write.h"
#include "image/encode.h"
#include "image/formats.h"

// One texture's import: its image read, compared with what the texture exports today and, where
// it differs, encoded into a new payload. Reads and computes only, on any thread.
namespace batch {

// What becomes of a texture's mip chain (its first payload's levels below the top one).
enum class TMipLevels {
  Rebuild,  // every level replaced along with the top level
  Keep,     // the old levels kept as they are, as any other bytes past the top level
};

// What the colours of an image's fully transparent pixels (alpha 0) count for.
enum class THiddenColours {
  Texture,  // the texture's own decode: an editor that clears them has changed nothing
  Image,    // the image's as they are, for a texture whose alpha is no opacity
};

struct TImportOptions {
  std::string DataFile;
  int Folder = AT_FDCWD;                      // the import folder; names stay beneath it
  std::optional<image::TImageFormat> Format;  // --format: only images of this format
  image::TQuality Quality = image::TQuality::Normal;
  TMipLevels Mips = TMipLevels::Rebuild;  // --mips
  bool AllowResize = false;               // --allow-resize: an image of another size is taken
  THiddenColours HiddenColours = THiddenColours::Texture;  // --hidden-colours
};

struct TImportOutcome {
  enum class TState { NoImage, Unchanged, Replaced, Refused, Redo };
  TState State = TState::Redo;
  std::string Message;         // Refused: the error
  bool RanShort = false;       // Refused: for want of memory or descriptors, which may come back
  cache::TNewPayload Payload;  // Replaced: the payload to append
  double Psnr = 0;             // Replaced: of the new decode against the image; +inf: lossless
  std::size_t LevelsMade = 0;  // Replaced: mip levels made anew from the image
  std::size_t LevelsTaken = 0;        // Replaced: mip levels of a DDS taken as they are
  const char* DecodedFrom = nullptr;  // Replaced: the DDS format decoded to be encoded ("DXT3")
  // Replaced, DXT1 from pixels: the image's pixels of alpha 1 to 254 in the whole blocks, each
  // made transparent or opaque, as DXT1 holds one bit of alpha.
  std::size_t HalfTransparent = 0;
};

// Where an import runs: ahead of its turn on a worker, or in turn on the reporting thread.
enum class TImportTurn { Ahead, InTurn };

// The import of one item: reads the image, compares it with the texture's export of today,
// encodes (sharing the picture's rows among `encodeThreads` threads) and builds the new payload.
// A texture with a mip chain gets every level anew (unless options.Mips keeps them): made from
// the image (image::EncodeMipLevels), or taken as they are from a DDS that holds them all; an
// image of another size is taken only with options.AllowResize, and then gets a chain of its own
// size where the texture had one.
// Unless options.HiddenColours says Image, an image's pixel of alpha 0 takes the colour of the
// texture's decode before any comparison and encoding, the mip levels made from that picture; an
// image of another size has no decode and keeps its colours.
// Errors of the family and a failed memory request become Refused with the message (the
// texture's own errors first, as its export gives them: "Texture has no fragments", the fetch's,
// "Unsupported format(%x)"; then the image's); the image gone since it was found is NoImage.
// Ahead of its turn, a shortage and an error outside the family give the item back (Redo) to be
// done again in turn; in turn, a shortage is Refused with RanShort, and an error outside the
// family passes on.
TImportOutcome ImportTexture(const TImportItem& item, const TImportOptions& options,
                             TImportTurn turn, unsigned encodeThreads = 1);

// What an item costs at its peak: the payload, packed and inflated, the image file, and the
// pictures (read, exported today, decoded anew, and the levels of a chain) or the blocks (DDS).
std::uint64_t ImportPeakBytes(const TImportItem& item);

}  // namespace batch
