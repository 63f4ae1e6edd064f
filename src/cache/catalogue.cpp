#include "cache/catalogue.h"

#include "base/errors.h"
#include "base/file.h"
#include "base/text.h"

namespace cache {

void ReadTextureEntry(base::TByteReader& reader, TTexture& texture) {
  texture.Name = reader.ReadString();  // stored at once: a later error quotes it
  texture.Format = reader.ReadLe16();
  texture.Width = reader.ReadLe16();
  texture.Height = reader.ReadLe16();
  const std::int32_t count = reader.ReadLeInt32();
  if (count < 0) throw base::ERangeError();
  base::RequireMemory(sizeof(TFragment) * static_cast<std::size_t>(count));
  base::SizeTo([&] { texture.Fragments.reserve(static_cast<std::size_t>(count)); });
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
