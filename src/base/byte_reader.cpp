#include "base/byte_reader.h"

#include <algorithm>
#include <cstring>

namespace base {

TByteReader::TByteReader(TFile& file)
    : file_(file), buffer_(new std::uint8_t[BufferSize]), at_(buffer_.get()), end_(at_) {}

void TByteReader::Refill(std::size_t count) {
  std::uint8_t* base = buffer_.get();
  const std::size_t kept = static_cast<std::size_t>(end_ - at_);
  consumed_ += static_cast<std::uint64_t>(at_ - base);
  std::memmove(base, at_, kept);
  at_ = base;
  const std::size_t got = file_.ReadUpTo(base + kept, BufferSize - kept);
  end_ = base + kept + got;
  if (kept + got < count) throw EReadError();
}

std::string TByteReader::ReadString() {
  const std::int32_t length = ReadLeInt32();
  std::string text;
  if (length <= 0) return text;
  const auto want = static_cast<std::size_t>(length);
  RequireMemory(want);
  SizeTo([&] { text.reserve(want); });  // reserved pages stay untouched until bytes arrive
  while (text.size() < want) {
    if (at_ == end_) Refill(1);
    const std::size_t piece = std::min(want - text.size(), static_cast<std::size_t>(end_ - at_));
    text.append(reinterpret_cast<const char*>(at_), piece);
    at_ += piece;
  }
  return text;
}

}  // namespace base
