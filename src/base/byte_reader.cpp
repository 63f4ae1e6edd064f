/*
 * Slides one fixed buffer over the file, moving the unread tail to the front before each read.
 */
#include "base/byte_reader.h"

#include <algorithm>
#include <cstring>

namespace base {

TByteReader::TByteReader(TFile& file)
    : file_(file), buffer_(new std::uint8_t[BufferSize]), at_(buffer_.get()), end_(at_) {}

void TByteReader::Refill(std::size_t count) {
  std::uint8_t* base = buffer_.get();
  const std::size_t kept = static_cast<std::size_t>(end_ - at_);
  // Counted before at_ returns to base, so Position() is the same on both sides of a refill.
  consumed_ += static_cast<std::uint64_t>(at_ - base);
  std::memmove(base, at_, kept);
  at_ = base;
  const std::size_t got = file_.ReadUpTo(base + kept, BufferSize - kept);
  end_ = base + kept + got;
  if (kept + got < count) throw EReadError();
}

void TByteReader::ReadInto(void* target, std::size_t count) {
  auto* out = static_cast<std::uint8_t*>(target);
  while (count > 0) {
    // Asking for a single byte accepts a short last block; EReadError comes only when nothing is
    // left.
    if (at_ == end_) Refill(1);
    const std::size_t piece = std::min(count, static_cast<std::size_t>(end_ - at_));
    std::memcpy(out, at_, piece);
    at_ += piece;
    out += piece;
    count -= piece;
  }
}

}  // namespace base
