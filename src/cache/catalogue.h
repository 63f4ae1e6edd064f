#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/byte_reader.h"
#include "base/file.h"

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
  TFragment& operator[](std::size_t k) noexcept { return const_cast<TFragment*>(Data())[k]; }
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

// The bytes of every name of a catalogue, packed into a few large blocks: a million names cost
// a few dozen allocations instead of a million, and are freed at once.
class TNameStore {
 public:
  // Reads a name of `length` bytes at the reader's position and returns a view of it, valid as
  // long as the store is not cleared. A long name gets a block of its own, requested whole before
  // any byte is read (EOutOfMemory) and touched only as bytes arrive, so a length that the file
  // cannot back costs address space, not resident memory.
  std::string_view Read(base::TByteReader& reader, std::size_t length);
  void clear() noexcept;

 private:
  struct TRelease {
    void operator()(char* p) const noexcept { ::operator delete(p); }
  };
  char* NewBlock(std::size_t size);

  std::vector<std::unique_ptr<char, TRelease>> blocks_;
  char* at_ = nullptr;
  char* end_ = nullptr;
  std::size_t nextSize_ = 0;
};

// One catalogue entry; only Fragments[0] is ever used.
struct TTexture {
  std::string_view Name;  // the stored bytes, zero bytes included, held by a TNameStore
  std::uint16_t Format = 0;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  TFragmentList Fragments;
};

// Reads the catalogue at `path` front to back into `textures`, whose names go to `names` (both
// emptied first), in file order.
// Raises EFOpenError (missing file, directory), EReadError (the file ends inside a field),
// ERangeError (a negative entry or fragment count), EOutOfMemory (a count or name length memory
// cannot hold) and Exception "Got type: %d at pos %d: %s" (a fragment type byte other than 1).
// On failure the entries before the failing one are complete.
void ReadCatalogue(const std::string& path, std::vector<TTexture>& textures, TNameStore& names);
// The same from a file already open, read from its current position (at its start).
void ReadCatalogue(base::TFile& file, std::vector<TTexture>& textures, TNameStore& names);

// Reads one entry at the reader's position into `texture`, which the caller hands over empty.
void ReadTextureEntry(base::TByteReader& reader, TNameStore& names, TTexture& texture);

}  // namespace cache
