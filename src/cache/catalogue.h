#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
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

// The fragments of one texture. Nearly every texture has exactly one, so the first lives inside
// the list: a catalogue of a million entries then needs no allocation for them.
class TFragmentList {
 public:
  TFragmentList() = default;
  TFragmentList(const TFragmentList& other) { *this = other; }
  TFragmentList& operator=(const TFragmentList& other);
  TFragmentList(TFragmentList&& other) noexcept
      : first_(other.first_),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 1)),
        more_(std::move(other.more_)) {}
  TFragmentList& operator=(TFragmentList&& other) noexcept {
    first_ = other.first_;
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 1);
    more_ = std::move(other.more_);
    return *this;
  }

  // Room for `count` fragments at once (EOutOfMemory); the pages stay untouched until used.
  void reserve(std::size_t count);
  void push_back(const TFragment& fragment);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const TFragment& operator[](std::size_t k) const noexcept { return Data()[k]; }
  const TFragment* begin() const noexcept { return Data(); }
  const TFragment* end() const noexcept { return Data() + size_; }

 private:
  const TFragment* Data() const noexcept { return more_ ? more_.get() : &first_; }
  static_assert(std::is_trivially_copyable_v<TFragment>, "fragments are copied as bytes");

  struct TFree {
    void operator()(TFragment* p) const noexcept { std::free(p); }
  };

  TFragment first_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 1;
  // All of them, once there are more than one: raw memory, so a count the file cannot back
  // reserves address space without touching it.
  std::unique_ptr<TFragment, TFree> more_;
};

// One catalogue entry; only Fragments[0] is ever used.
struct TTexture {
  std::string Name;  // the stored bytes, zero bytes included
  std::uint16_t Format = 0;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  TFragmentList Fragments;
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
