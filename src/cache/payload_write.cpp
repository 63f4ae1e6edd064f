#include "cache/payload_write.h"

#include <libdeflate.h>

#include <cstring>

#include "base/deflate_compressor.h"
#include "base/errors.h"
#include "cache/payload.h"

namespace cache {
namespace {

// The fetch accepts the header 78 9C alone, the one zlib writes at its default level; the level
// it names (FLEVEL) only informs and does not bind the stream, so the raw deflate data is made at
// libdeflate's level 1: on DXT blocks 2.5 to 3.3 times as fast as level 6, for 1 to 2 % more
// bytes (measured on 4096 x 4096 pictures of both formats).
constexpr int CompressionLevel = 1;
constexpr std::uint8_t Header[2] = {0x78, 0x9C};

// The stream of `newBytes` followed by `keptSize` bytes at `kept`, into `payload`.
void Deflate(TNewPayload& payload, const std::uint8_t* newBytes, std::size_t newSize,
             const std::uint8_t* kept, std::size_t keptSize) {
  payload.Changed = true;
  payload.KeptBytes = keptSize;
  const std::size_t total = newSize + keptSize;
  if (total >= FieldLimit) throw base::ERangeError();
  payload.UnpackedSize = static_cast<std::uint32_t>(total);

  // libdeflate takes its input in one piece: the kept bytes are joined to the new ones.
  const std::uint8_t* input = newBytes;
  std::vector<std::uint8_t> joined;
  if (keptSize > 0) {
    base::RequireMemory(total);
    base::SizeTo([&] { joined.resize(total); });
    std::memcpy(joined.data(), newBytes, newSize);
    std::memcpy(joined.data() + newSize, kept, keptSize);
    input = joined.data();
  }
  libdeflate_compressor* compressor = base::DeflateCompressor(CompressionLevel);
  const std::size_t bound = 2 + libdeflate_deflate_compress_bound(compressor, total) + 4;
  base::RequireMemory(bound);
  base::SizeTo([&] { payload.Stream.resize(bound); });
  std::uint8_t* out = payload.Stream.data();
  std::memcpy(out, Header, 2);
  const std::size_t deflated =
      libdeflate_deflate_compress(compressor, input, total, out + 2, bound - 6);
  if (deflated == 0) throw base::EOutOfMemory();  // the bound always suffices
  const std::uint32_t adler = libdeflate_adler32(1, input, total);
  for (int k = 0; k < 4; ++k)
    out[2 + deflated + k] = static_cast<std::uint8_t>(adler >> (24 - 8 * k));
  const std::size_t size = 2 + deflated + 4;
  if (size - 2 >= FieldLimit) throw base::ERangeError();
  payload.Stream.resize(size);
}

}  // namespace

TNewPayload BuildPayload(const std::uint8_t* topLevel, std::size_t topSize,
                         const std::uint8_t* oldPayload, std::size_t oldSize) {
  TNewPayload payload;
  if (topSize <= oldSize && (topSize == 0 || std::memcmp(topLevel, oldPayload, topSize) == 0)) {
    return payload;
  }
  const std::size_t kept = oldSize > topSize ? oldSize - topSize : 0;
  Deflate(payload, topLevel, topSize, kept > 0 ? oldPayload + topSize : nullptr, kept);
  return payload;
}

TNewPayload BuildResizedPayload(const std::uint8_t* newBytes, std::size_t newSize,
                                const std::uint8_t* kept, std::size_t keptSize) {
  TNewPayload payload;
  Deflate(payload, newBytes, newSize, kept, keptSize);
  return payload;
}

}  // namespace cache
