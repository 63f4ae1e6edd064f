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

struct TImportOptions {
  std::string DataFile;
  int Folder = AT_FDCWD;                      // the import folder; names stay beneath it
  std::optional<image::TImageFormat> Format;  // --format: only images of this format
  image::TQuality Quality = image::TQuality::Normal;
};

struct TImportOutcome {
  enum class TState { NoImage, Unchanged, Replaced, Refused, Redo };
  TState State = TState::Redo;
  std::string Message;         // Refused: the error
  bool RanShort = false;       // Refused: for want of memory or descriptors, which may come back
  cache::TNewPayload Payload;  // Replaced: the payload to append
  double Psnr = 0;             // Replaced: of the new decode against the image; +inf: lossless
};

// Where an import runs: ahead of its turn on a worker, or in turn on the reporting thread.
enum class TImportTurn { Ahead, InTurn };

// The import of one item: reads the image, compares it with the texture's export of today,
// encodes (sharing the picture's rows among `encodeThreads` threads) and builds the new payload.
// Errors of the family and a failed memory request become Refused with the message (the
// texture's own errors first, as its export gives them: "Texture has no fragments", the fetch's,
// "Unsupported format(%x)"; then the image's); the image gone since it was found is NoImage.
// Ahead of its turn, a shortage and an error outside the family give the item back (Redo) to be
// done again in turn; in turn, a shortage is Refused with RanShort, and an error outside the
// family passes on.
TImportOutcome ImportTexture(const TImportItem& item, const TImportOptions& options,
                             TImportTurn turn, unsigned encodeThreads = 1);

// What an item costs at its peak: the payload, packed and inflated, the image file, and the
// pictures (read, exported today, decoded anew) or the blocks (DDS).
std::uint64_t ImportPeakBytes(const TImportItem& item);

}  // namespace batch
