/*
 * Encodes fixture textures as a catalogue and a data file, with the faults a test asks for.
 * EncodeCatalogue goes through the textures in order; where one needs a stored payload, the data
 * builder appends it and hands back the record that the catalogue then lists. Payloads are added
 * at the end, so offsets already handed out stay right, and leading bytes have to go in before the
 * first texture.
 */
#include "support/cache_writer.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

#include "base/bytes.h"

namespace testing_support {
namespace {

// A zlib stream is this header, the deflate data and an Adler-32 trailer. Records count the last
// two but not the header.
constexpr std::size_t kZlibHeaderSize = 2;
constexpr std::size_t kAdlerSize = 4;

using base::AppendLe16;
using base::AppendLe32;

void AppendLeInt32(std::string& out, std::int32_t value) {
  // Two's complement is what the file holds for negative counts.
  AppendLe32(out, static_cast<std::uint32_t>(value));
}

std::uint32_t ToU32(std::size_t size) {
  if (size > 0xFFFFFFFFu) throw std::runtime_error("size does not fit a 32-bit field");
  return static_cast<std::uint32_t>(size);
}

// The signed fields end at 0x7FFFFFFF; a larger count would read back as negative, so it throws
// instead.
std::int32_t ToI32(std::size_t size) {
  if (size > 0x7FFFFFFFu) throw std::runtime_error("count does not fit a 32-bit field");
  return static_cast<std::int32_t>(size);
}

// The untouched compress2 output.
std::string Compress(const std::string& raw, int level) {
  // compressBound is the worst case. compress2 puts the real length in `size`, and the resize
  // drops the rest.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  int rc =
      compress2(reinterpret_cast<Bytef*>(&out[0]), &size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), level);
  if (rc != Z_OK) throw std::runtime_error("compress2 failed");
  out.resize(size);
  return out;
}

// Half of the deflate data, rounded down but never zero, so inflating it must run dry.
std::size_t CutDeflateSize(const std::string& stream) {
  // A stream of 20 bytes has 14 of deflate data and is cut to 7. The 8-byte stream of an empty
  // input has 2 and keeps 1. Streams must hold at least header and trailer, or the subtraction
  // wraps.
  std::size_t deflateSize = stream.size() - kZlibHeaderSize - kAdlerSize;
  std::size_t half = deflateSize / 2;
  return half == 0 ? 1 : half;
}

// One type byte and three little-endian 32-bit fields, 13 bytes in all, without padding.
void AppendFragment(std::string& out, const TFragmentRecord& fragment) {
  out += static_cast<char>(fragment.Type);
  AppendLe32(out, fragment.Offset);
  AppendLe32(out, fragment.PackedSize);
  AppendLe32(out, fragment.UnpackedSize);
}

}  // namespace

std::string CompressPayload(const std::string& raw, int level, TPayloadFault fault) {
  std::string stream = Compress(raw, level);
  switch (fault) {
    case TPayloadFault::None:
      break;
    case TPayloadFault::WrongHeader:
      // 78 DA is a valid zlib header in itself; the reader is meant to insist on 78 9C.
      stream[1] = static_cast<char>(0xDA);
      break;
    case TPayloadFault::BadDeflate:
      // Low three bits of the first byte are BFINAL and BTYPE; 111 is a final reserved block.
      stream[kZlibHeaderSize] = static_cast<char>(stream[kZlibHeaderSize] | 0x07);
      break;
    case TPayloadFault::CutShort:
      // Cuts off the trailer too: 20 bytes become 2 + 7 = 9.
      stream.resize(kZlibHeaderSize + CutDeflateSize(stream));
      break;
  }
  return stream;
}

TFragmentRecord TDataFileBuilder::AddPayload(const std::string& raw, int level,
                                             TPayloadFault fault) {
  if (fault != TPayloadFault::CutShort) {
    return AddStream(CompressPayload(raw, level, fault), ToU32(raw.size()));
  }
  // The full stream stays in the file; only the catalogue's size is short.
  const std::string stream = CompressPayload(raw, level);
  TFragmentRecord record = AddStream(stream, ToU32(raw.size()));
  // For a 20-byte stream the size drops from 18 to 7. A reader that went past it would find the
  // rest in place and inflate without an error.
  record.PackedSize = ToU32(CutDeflateSize(stream));
  return record;
}

TFragmentRecord TDataFileBuilder::AddStream(const std::string& stream, std::uint32_t unpackedSize) {
  // A shorter stream would make the subtraction below wrap to a huge size.
  if (stream.size() < kZlibHeaderSize) throw std::runtime_error("no zlib stream");
  TFragmentRecord record;
  // Taken before the append, so it points at the zlib header: after 10 leading bytes a 20-byte
  // stream gets offset 10 and packed size 18, and the next one starts at 30.
  record.Offset = ToU32(bytes_.size());
  record.PackedSize = ToU32(stream.size() - kZlibHeaderSize);
  record.UnpackedSize = unpackedSize;
  bytes_ += stream;
  return record;
}

void TDataFileBuilder::AddBytes(const std::string& bytes) { bytes_ += bytes; }

std::string EncodeCatalogue(const std::vector<TFixtureTexture>& textures, TDataFileBuilder& data,
                            std::optional<std::int32_t> count) {
  std::string out;
  // A given count replaces only this number; all textures are still written, so the two can
  // disagree on purpose. NameLength and FragmentCount work the same way.
  AppendLeInt32(out, count ? *count : ToI32(textures.size()));
  for (const TFixtureTexture& texture : textures) {
    AppendLeInt32(out, texture.NameLength ? *texture.NameLength : ToI32(texture.Name.size()));
    out += texture.Name;
    AppendLe16(out, texture.Format);
    AppendLe16(out, texture.Width);
    AppendLe16(out, texture.Height);
    std::vector<TFragmentRecord> stored;
    // Fragments set by the test win even when the list is empty, and then nothing is added to the
    // data file.
    if (!texture.Fragments && texture.HasFragment) {
      // Level 6 makes zlib write the header 78 9C; level 9 would give 78 DA.
      stored.push_back(data.AddPayload(texture.Blocks, 6, texture.Fault));
    }
    const std::vector<TFragmentRecord>& fragments = texture.Fragments ? *texture.Fragments : stored;
    AppendLeInt32(out, texture.FragmentCount ? *texture.FragmentCount : ToI32(fragments.size()));
    for (const TFragmentRecord& fragment : fragments) AppendFragment(out, fragment);
  }
  return out;
}

TCacheFiles BuildCache(const std::vector<TFixtureTexture>& textures, const std::string& lead) {
  TDataFileBuilder data;
  data.AddBytes(lead);
  // Encoding also fills `data`, so Bytes() is read only afterwards.
  std::string catalogue = EncodeCatalogue(textures, data);
  return {std::move(catalogue), data.Bytes()};
}

void WriteCache(const std::string& folder, const std::vector<TFixtureTexture>& textures) {
  const TCacheFiles files = BuildCache(textures);
  WriteFile(folder + "/" + CatalogueName, files.Catalogue);
  WriteFile(folder + "/" + DataName, files.Data);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("cannot create " + path);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write that fails late, on a full disk for instance, shows
  // only in the check after it.
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path);
}

}  // namespace testing_support
