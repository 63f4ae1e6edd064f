#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/errors.h"
#include "base/file.h"

namespace base {

// A forward-only reader of little-endian fields through a large buffer. Position() is the number of
// bytes consumed since the start of the file, whatever the buffer has read ahead. Every read either
// delivers all its bytes or raises EReadError.
class TByteReader {
 public:
  static constexpr std::size_t BufferSize = 1 << 20;

  explicit TByteReader(TFile& file);

  std::uint8_t ReadByte() { return *Take(1); }
  std::uint16_t ReadLe16() { return GetLe16(Take(2)); }
  std::uint32_t ReadLe32() { return GetLe32(Take(4)); }
  std::int32_t ReadLeInt32() { return static_cast<std::int32_t>(ReadLe32()); }
  // The next `count` bytes into `target`.
  void ReadInto(void* target, std::size_t count);

  std::uint64_t Position() const noexcept { return consumed_ + (at_ - buffer_.get()); }

 private:
  const std::uint8_t* Take(std::size_t count) {
    if (static_cast<std::size_t>(end_ - at_) < count) Refill(count);
    const std::uint8_t* p = at_;
    at_ += count;
    return p;
  }
  // Keeps the unread tail and reads more until `count` bytes are buffered (EReadError at the end).
  void Refill(std::size_t count);

  TFile& file_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  const std::uint8_t* at_;
  const std::uint8_t* end_;
  std::uint64_t consumed_ = 0;  // file bytes that lie before buffer_[0]
};

}  // namespace base
