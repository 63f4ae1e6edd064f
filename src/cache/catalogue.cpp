#include "cache/catalogue.h"

#include <cstring>

#include "base/errors.h"
#include "base/file.h"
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

void ReadTextureEntry(base::TByteReader& reader, TTexture& texture) {
  texture.Name = reader.ReadString();  // stored at once: a later error quotes it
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
      throw base::Exception("Got type: " + base::Decimal(type) + " at pos " +
                            base::Decimal(static_cast<std::int64_t>(typePosition)) + ": " +
                            texture.Name);
    }
    TFragment fragment;
    fragment.Offset = reader.ReadLe32();
    fragment.PackedSize = reader.ReadLe32();
    fragment.UnpackedSize = reader.ReadLe32();
    texture.Fragments.push_back(fragment);
  }
}

void ReadCatalogue(const std::string& path, std::vector<TTexture>& textures) {
  textures.clear();
  base::TFile file = base::TFile::OpenForReading(path);
  base::TByteReader reader(file);
  const std::int32_t count = reader.ReadLeInt32();
  if (count < 0) throw base::ERangeError();
  // The full count is requested at once, but only reserved: a count the file cannot back costs
  // address space, not resident memory, and ends at the first missing byte.
  base::RequireMemory(sizeof(TTexture) * static_cast<std::size_t>(count));
  base::SizeTo([&] { textures.reserve(static_cast<std::size_t>(count)); });
  for (std::int32_t i = 0; i < count; ++i) {
    TTexture texture;
    ReadTextureEntry(reader, texture);
    textures.push_back(std::move(texture));
  }
}

}  // namespace cache
