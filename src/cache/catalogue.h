#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_reader.h"

namespace cache {

constexpr std::uint16_t FormatDXT1 = 0x205;
constexpr std::uint16_t FormatDXT5 = 0x207;

// Where one compressed payload lies in the data file.
struct TFragment {
  std::uint32_t Offset = 0;
  std::uint32_t PackedSize = 0;
  std::uint32_t UnpackedSize = 0;
};

// One catalogue entry; only Fragments[0] is ever used.
struct TTexture {
  std::string Name;  // the stored bytes, zero bytes included
  std::uint16_t Format = 0;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  std::vector<TFragment> Fragments;
};

// Reads the catalogue at `path` front to back into `textures` (emptied first), in file order.
// Raises EFOpenError (missing file, directory), EReadError (the file ends inside a field),
// ERangeError (a negative entry or fragment count), EOutOfMemory (a count or name length memory
// cannot hold) and Exception "Got type: %d at pos %d: %s" (a fragment type byte other than 1).
// On failure the entries before the failing one are complete.
void ReadCatalogue(const std::string& path, std::vector<TTexture>& textures);

// Reads one entry at the reader's position into `texture`, which the caller hands over empty.
void ReadTextureEntry(base::TByteReader& reader, TTexture& texture);

}  // namespace cache
