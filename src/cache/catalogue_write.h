#pragma once

#include <cstdint>
#include <vector>

#include "base/file.h"
#include "cache/catalogue.h"

namespace cache {

// The number of bytes that the entry count and the entries of `textures` take in a catalogue:
// for a list that ReadCatalogue read, where in the file its last entry ends (a negative name
// length takes its four bytes, as a length of 0 does).
std::uint64_t CatalogueSize(const std::vector<TTexture>& textures);

// Writes `textures` at the position of `out` in the layout ReadCatalogue reads: the entry count,
// then every entry with every fragment (type byte 1), so a catalogue read and written back gives
// the same bytes up to its last entry. A negative name length, read as an empty name, comes back
// as 0. Names go out as they are, zero bytes included, and a long one is written from where it
// lies, not copied. Raises ERangeError for a count or name length that its signed 32-bit field
// cannot hold, before anything is written, and EWriteError.
void WriteCatalogue(base::TFile& out, const std::vector<TTexture>& textures);

}  // namespace cache
