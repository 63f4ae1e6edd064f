#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/file.h"

struct z_stream_s;

namespace cache {

// Fragment fields are read as signed 32-bit values: from here on an offset, a packed size or an
// unpacked size is refused, by the fetch and by what writes new payloads alike.
constexpr std::uint32_t FieldLimit = 0x80000000u;

// A byte buffer of a fixed length whose pages are not touched when it is made.
class TBuffer {
 public:
  TBuffer() = default;
  explicit TBuffer(std::size_t size);  // EOutOfMemory
  // Takes over `storage`, whose bytes from `skip` on are the buffer.
  TBuffer(std::unique_ptr<std::uint8_t[]> storage, std::size_t skip, std::size_t size)
      : storage_(std::move(storage)), data_(storage_.get() + skip), size_(size) {}
  std::uint8_t* Data() noexcept { return data_; }
  const std::uint8_t* Data() const noexcept { return data_; }
  std::size_t Size() const noexcept { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A zlib raw-inflate stream; the z_stream lives on the heap because zlib refuses one that moved.
class TRawInflater {
 public:
  TRawInflater() = default;
  TRawInflater(TRawInflater&&) noexcept = default;
  TRawInflater& operator=(TRawInflater&&) noexcept = default;
  ~TRawInflater();

  static TRawInflater Start();  // EOutOfMemory
  z_stream_s& Stream() noexcept { return *stream_; }

 private:
  struct TEnd {
    void operator()(z_stream_s* stream) const noexcept;
  };
  std::unique_ptr<z_stream_s, TEnd> stream_;
};

// One fetch: members are released bottom-up, inflater first and Payload last.
struct PayloadFetch {
  TBuffer Payload;
  base::TFile Data;
  struct stat DataInfo {};  // the data file's identity, which no output may share
  TBuffer Packed;
  TRawInflater Inflater;
};

// Reads the payload at `offset` of `dataFile`: the stream header 78 9C, then `packedSize` bytes
// of raw deflate data, inflated into exactly `unpackedSize` bytes. Raises, in this order:
// EFOpenError (the data file), EReadError (nothing at `offset`), Exception "Wrong header: %4x",
// ERangeError / EReadError (the copy), EOutOfMemory, ERangeError (`unpackedSize` of 2^31 or
// more), Edecompressionerror "data error" / "buffer error", EReadError (the data end early).
PayloadFetch FetchPayload(const std::string& dataFile, std::uint32_t offset,
                          std::uint32_t packedSize, std::uint32_t unpackedSize);

}  // namespace cache
