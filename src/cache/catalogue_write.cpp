#include "cache/catalogue_write.h"

#include <sys/uio.h>

#include <cstring>

#include "base/bytes.h"
#include "base/errors.h"

namespace cache {
namespace {

constexpr std::uint64_t Int32Limit = 0x80000000u;  // counts and lengths are signed 32-bit
constexpr std::size_t EntryFixedBytes = 14;        // name length, three 16-bit fields, count
constexpr std::size_t FragmentBytes = 13;          // type byte and three 32-bit fields
constexpr std::size_t BufferSize = 1 << 20;
// A name at least this long goes out from the name store itself, beside the buffer.
constexpr std::size_t DirectNameSize = 64 << 10;

// Collects small fields and writes them in large pieces.
class TCatalogueWriter {
 public:
  explicit TCatalogueWriter(base::TFile& out) : out_(out) {
    base::SizeTo([&] { buffer_.resize(BufferSize); });
  }

  void Le16(std::uint16_t v) { base::PutLe16(Room(2), v); }
  void Le32(std::uint32_t v) { base::PutLe32(Room(4), v); }
  void Byte(std::uint8_t v) { *Room(1) = v; }

  void Name(std::string_view name) {
    if (name.empty()) return;  // an empty name's view may hold no pointer at all
    if (name.size() < DirectNameSize) {
      std::memcpy(Room(name.size()), name.data(), name.size());
      return;
    }
    iovec parts[2] = {{buffer_.data(), used_}, {const_cast<char*>(name.data()), name.size()}};
    out_.WriteExactly(parts, 2);
    used_ = 0;
  }

  void Flush() {
    iovec part{buffer_.data(), used_};
    out_.WriteExactly(&part, 1);
    used_ = 0;
  }

 private:
  // `count` is never more than DirectNameSize, far below the buffer's size.
  std::uint8_t* Room(std::size_t count) {
    if (BufferSize - used_ < count) Flush();
    std::uint8_t* at = buffer_.data() + used_;
    used_ += count;
    return at;
  }

  base::TFile& out_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
};

}  // namespace

std::uint64_t CatalogueSize(const std::vector<TTexture>& textures) {
  std::uint64_t size = 4;
  for (const TTexture& texture : textures) {
    size += EntryFixedBytes + texture.Name.size() + FragmentBytes * texture.Fragments.size();
  }
  return size;
}

void WriteCatalogue(base::TFile& out, const std::vector<TTexture>& textures) {
  if (textures.size() >= Int32Limit) throw base::ERangeError();
  for (const TTexture& texture : textures) {
    if (texture.Name.size() >= Int32Limit || texture.Fragments.size() >= Int32Limit) {
      throw base::ERangeError();
    }
  }
  TCatalogueWriter writer(out);
  writer.Le32(static_cast<std::uint32_t>(textures.size()));
  for (const TTexture& texture : textures) {
    writer.Le32(static_cast<std::uint32_t>(texture.Name.size()));
    writer.Name(texture.Name);
    writer.Le16(texture.Format);
    writer.Le16(texture.Width);
    writer.Le16(texture.Height);
    writer.Le32(static_cast<std::uint32_t>(texture.Fragments.size()));
    for (const TFragment& fragment : texture.Fragments) {
      writer.Byte(1);
      writer.Le32(fragment.Offset);
      writer.Le32(fragment.PackedSize);
      writer.Le32(fragment.UnpackedSize);
    }
  }
  writer.Flush();
}

}  // namespace cache
