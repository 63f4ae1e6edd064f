#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cache {

// A texture's new payload: its new top-level blocks, then the bytes of the old payload past the
// top level, kept as they were, as one complete zlib stream.
struct TNewPayload {
  // False when the new blocks equal the old payload's first bytes: the payload would be the old
  // one, and Stream stays empty.
  bool Changed = false;
  std::uint32_t UnpackedSize = 0;
  std::size_t KeptBytes = 0;  // bytes of the old payload past the top level
  // The texture's new width and height, when the payload is of another size than the catalogue
  // entry says (both 0: the entry's size stays).
  std::uint16_t NewWidth = 0;
  std::uint16_t NewHeight = 0;
  // 78 9C, raw deflate, Adler-32: what a fragment's Offset points at; its PackedSize is
  // Stream.size() - 2, the Adler-32 included.
  std::vector<std::uint8_t> Stream;
};

// Builds the payload that replaces `oldPayload` (the old fragment's inflated bytes): the
// `topSize` bytes at `topLevel`, followed by whatever of the old payload lies past `topSize`.
// Safe to call on several threads at once. Raises ERangeError where the payload or its stream
// would not fit a signed 32-bit fragment field, and EOutOfMemory.
TNewPayload BuildPayload(const std::uint8_t* topLevel, std::size_t topSize,
                         const std::uint8_t* oldPayload, std::size_t oldSize);

// The payload of a texture of another size: the `newSize` bytes at `newBytes`, then the
// `keptSize` bytes at `kept` (what lay past the old top level), Changed whatever they hold. Raises
// what BuildPayload raises.
TNewPayload BuildResizedPayload(const std::uint8_t* newBytes, std::size_t newSize,
                                const std::uint8_t* kept, std::size_t keptSize);

}  // namespace cache
