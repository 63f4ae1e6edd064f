#include "cache/catalogue.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/errors.h"
#include "base/file.h"
#include "base/memory.h"
#include "base/text.h"

namespace cache {

void TFragmentList::reserve(std::size_t count) {
  if (count <= capacity_) return;
  auto* grown = static_cast<TFragment*>(std::malloc(sizeof(TFragment) * count));
  if (grown == nullptr) throw base::EOutOfMemory();
  if (size_ > 0) std::memcpy(static_cast<void*>(grown), Data(), sizeof(TFragment) * size_);
  more_.reset(grown);
  capacity_ = static_cast<std::uint32_t>(count);
}

TFragmentList& TFragmentList::operator=(const TFragmentList& other) {
  if (this == &other) return *this;
  TFragmentList copy;
  copy.reserve(other.size_);
  for (const TFragment& fragment : other) copy.push_back(fragment);
  return *this = std::move(copy);
}

void TFragmentList::push_back(const TFragment& fragment) {
  if (size_ == capacity_) reserve(std::size_t{capacity_} * 2);
  if (more_) {
    std::memcpy(static_cast<void*>(more_.get() + size_), &fragment, sizeof fragment);
  } else {
    first_ = fragment;
  }
  ++size_;
}

namespace {

// Names are small: blocks start small enough for a tiny catalogue and grow to a size where their
// count stays low for a huge one.
constexpr std::size_t FirstBlockSize = 16 << 10;
constexpr std::size_t LargestBlockSize = 4 << 20;

}  // namespace

char* TNameStore::NewBlock(std::size_t size) {
  auto* block = static_cast<char*>(::operator new(size, std::nothrow));
  if (block == nullptr) throw base::EOutOfMemory();
  std::unique_ptr<char, TRelease> owner(block);
  base::SizeTo([&] { blocks_.push_back(std::move(owner)); });
  base::PreferHugePages(block, size);
  return block;
}

std::string_view TNameStore::Read(base::TByteReader& reader, std::size_t length) {
  if (length == 0) return {};
  char* target;
  if (length <= static_cast<std::size_t>(end_ - at_)) {
    target = at_;
    at_ += length;
  } else {
    if (nextSize_ == 0) nextSize_ = FirstBlockSize;
    if (length > nextSize_ / 4) {
      target = NewBlock(length);  // the open block stays open for the names after it
    } else {
      target = NewBlock(nextSize_);
      at_ = target + length;
      end_ = target + nextSize_;
      nextSize_ = std::min(nextSize_ * 2, LargestBlockSize);
    }
  }
  reader.ReadInto(target, length);
  return {target, length};
}

void TNameStore::clear() noexcept {
  blocks_.clear();
  at_ = end_ = nullptr;
  nextSize_ = 0;
}

void ReadTextureEntry(base::TByteReader& reader, TNameStore& names, TTexture& texture) {
  const std::int32_t length = reader.ReadLeInt32();
  // Stored at once: a later error quotes it.
  if (length > 0) texture.Name = names.Read(reader, static_cast<std::size_t>(length));
  texture.Format = reader.ReadLe16();
  texture.Width = reader.ReadLe16();
  texture.Height = reader.ReadLe16();
  const std::int32_t count = reader.ReadLeInt32();
  if (count < 0) throw base::ERangeError();
  texture.Fragments.reserve(static_cast<std::size_t>(count));
  for (std::int32_t j = 0; j < count; ++j) {
    const std::uint64_t typePosition = reader.Position();
    const std::uint8_t type = reader.ReadByte();
    if (type != 1) {
      // Built in one buffer: the name may be very long, and is copied once.
      std::string message = "Got type: " + base::Decimal(type) + " at pos " +
                            base::Decimal(static_cast<std::int64_t>(typePosition)) + ": ";
      base::SizeTo([&] { message.reserve(message.size() + texture.Name.size()); });
      message.append(texture.Name);
      throw base::Exception(std::move(message));
    }
    TFragment fragment;
    fragment.Offset = reader.ReadLe32();
    fragment.PackedSize = reader.ReadLe32();
    fragment.UnpackedSize = reader.ReadLe32();
    texture.Fragments.push_back(fragment);
  }
}

void ReadCatalogue(const std::string& path, std::vector<TTexture>& textures, TNameStore& names) {
  textures.clear();
  names.clear();
  base::TFile file = base::TFile::OpenForReading(path);
  ReadCatalogue(file, textures, names);
}

void ReadCatalogue(base::TFile& file, std::vector<TTexture>& textures, TNameStore& names) {
  textures.clear();
  names.clear();
  base::TByteReader reader(file);
  const std::int32_t count = reader.ReadLeInt32();
  if (count < 0) throw base::ERangeError();
  // The full count is requested at once, but only reserved: a count the file cannot back costs
  // address space, not resident memory, and ends at the first missing byte.
  base::RequireMemory(base::ByteCount(static_cast<std::uint64_t>(count), sizeof(TTexture)));
  base::SizeTo([&] { textures.reserve(static_cast<std::size_t>(count)); });
  base::PreferHugePages(textures.data(), sizeof(TTexture) * textures.capacity());
  for (std::int32_t i = 0; i < count; ++i) {
    TTexture texture;
    ReadTextureEntry(reader, names, texture);
    textures.push_back(std::move(texture));
  }
}

}  // namespace cache
