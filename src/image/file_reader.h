#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/file.h"
#include "image/read_image.h"

// Reading an image file no further than its picture can need: each format's collector takes the
// bytes its reader reads from the file's position on, and passes over what the reader would
// ignore, so that a file with a large tail (a sparse gigabyte after the picture) costs no more
// memory than the picture. The collectors raise the reader's errors where they know them early
// (a size refused before the pixels are read); a file that ends early comes back short, for the
// reader to call truncated.
namespace image {

// A file read forward from its position: what is taken is kept in `bytes`, what is skipped is not.
class TForwardReader {
 public:
  TForwardReader(base::TFile& file, std::vector<std::uint8_t>& bytes)
      : file_(file), bytes_(bytes) {}
  // Appends up to `count` bytes; returns how many arrived, fewer only at the end of the file.
  // EReadError, EOutOfMemory.
  std::size_t Take(std::uint64_t count);
  // Passes over `count` bytes: by seeking where the file can, else by reading them away.
  void Skip(std::uint64_t count);
  std::vector<std::uint8_t>& Bytes() noexcept { return bytes_; }

 private:
  base::TFile& file_;
  std::vector<std::uint8_t>& bytes_;
};

// The signature and the chunks up to IEND, each ancillary chunk but tRNS passed over unread; the
// IDAT data bounded by what the pixels can need. Raises what RequireImageFits raises once IHDR is
// read, and Exception "PNG is corrupt: TEXT" for more image data than the pixels can need.
void CollectPng(TForwardReader& in, std::optional<TImageSize> expected);

// The header, the image ID and the pixel data, RLE packets read in pieces until the picture is
// complete. Raises what ReadTga raises of the header.
void CollectTga(TForwardReader& in, std::optional<TImageSize> expected);

// The header and the levels ReadDds reads. Raises what ReadDds raises of the header.
void CollectDds(TForwardReader& in, std::optional<TImageSize> expected, std::size_t levels);

// What of a TGA file ReadTga reads, from the `size` bytes of its start at `data`: Complete, with
// the number of bytes, when they are all there; else at most how many more it may need (1 or
// more). Raises what ReadTga raises of the header.
struct TTgaNeed {
  bool Complete = false;
  std::uint64_t Bytes = 0;
};
TTgaNeed TgaBytesToRead(const std::uint8_t* data, std::size_t size,
                        std::optional<TImageSize> expected);

}  // namespace image
