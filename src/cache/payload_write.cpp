#include "cache/payload_write.h"

#include <libdeflate.h>

#include <cstring>
#include <memory>

#include "base/errors.h"
#include "cache/payload.h"

namespace cache {
namespace {

// Level 6 is the level whose zlib header is 78 9C (FLEVEL 2, the default), the only header the
// fetch accepts.
constexpr int CompressionLevel = 6;

struct TFreeCompressor {
  void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

// One compressor per thread, kept for the next payload: its tables cost more to set up than a
// small payload costs to compress.
libdeflate_compressor* Compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, TFreeCompressor> compressor;
  if (!compressor) {
    compressor.reset(libdeflate_alloc_compressor(CompressionLevel));
    if (!compressor) throw base::EOutOfMemory();
  }
  return compressor.get();
}

}  // namespace

TNewPayload BuildPayload(const std::uint8_t* topLevel, std::size_t topSize,
                         const std::uint8_t* oldPayload, std::size_t oldSize) {
  TNewPayload payload;
  if (topSize <= oldSize && (topSize == 0 || std::memcmp(topLevel, oldPayload, topSize) == 0)) {
    return payload;
  }
  payload.Changed = true;
  payload.KeptBytes = oldSize > topSize ? oldSize - topSize : 0;
  const std::size_t total = topSize + payload.KeptBytes;
  if (total >= FieldLimit) throw base::ERangeError();
  payload.UnpackedSize = static_cast<std::uint32_t>(total);

  // libdeflate takes its input in one piece: the kept bytes are joined to the new ones.
  const std::uint8_t* input = topLevel;
  std::vector<std::uint8_t> joined;
  if (payload.KeptBytes > 0) {
    base::RequireMemory(total);
    base::SizeTo([&] { joined.resize(total); });
    std::memcpy(joined.data(), topLevel, topSize);
    std::memcpy(joined.data() + topSize, oldPayload + topSize, payload.KeptBytes);
    input = joined.data();
  }
  libdeflate_compressor* compressor = Compressor();
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor, total);
  base::RequireMemory(bound);
  base::SizeTo([&] { payload.Stream.resize(bound); });
  const std::size_t size =
      libdeflate_zlib_compress(compressor, input, total, payload.Stream.data(), bound);
  if (size == 0) throw base::EOutOfMemory();  // the bound always suffices
  if (size - 2 >= FieldLimit) throw base::ERangeError();
  payload.Stream.resize(size);
  return payload;
}

}  // namespace cache
