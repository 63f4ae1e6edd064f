/*
 * Turns textures into a catalogue and a data file, both built as strings, and writes them to disk.
 * WriteCache drives this: AddPayload compresses each texture's Blocks, appends the stream to
 * bytes_ and returns a record, and EncodeCatalogue then lays the records out. An offset is the
 * length of bytes_ at the moment of the append, so nothing may be inserted before a payload once
 * its record exists. Faults and overridden counts are applied on top of otherwise regular output.
 */
#include "cache_writer.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>
#include <utility>

#include "base/bytes.h"

namespace cachegen {
namespace {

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

std::int32_t ToI32(std::size_t size) {
  // Counts are signed in the file, so the limit is half that of ToU32; 2147483648 would turn
  // negative.
  if (size > 0x7FFFFFFFu) throw std::runtime_error("count does not fit a 32-bit field");
  return static_cast<std::int32_t>(size);
}

// The untouched compress2 output.
std::string Compress(const std::string& raw, int level) {
  // size works both ways: compress2 reads it as the room in out and replaces it with the length
  // written. compressBound covers the worst case, so incompressible data still fits.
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
  std::size_t deflateSize = stream.size() - kZlibHeaderSize - kAdlerSize;
  std::size_t half = deflateSize / 2;
  return half == 0 ? 1 : half;
}

}  // namespace

std::string EncodeCatalogue(const std::vector<TEntryRecord>& entries,
                            std::optional<std::int32_t> count) {
  std::string out;
  // An override also bypasses ToI32 and its range check. Fields follow without padding: an entry
  // with a 7-byte name and one fragment takes 4 + 7 + 6 + 4 + 13 = 34 bytes.
  AppendLeInt32(out, count ? *count : ToI32(entries.size()));
  for (const TEntryRecord& entry : entries) {
    AppendLeInt32(out, entry.NameLength ? *entry.NameLength : ToI32(entry.Name.size()));
    out += entry.Name;
    AppendLe16(out, entry.Format);
    AppendLe16(out, entry.Width);
    AppendLe16(out, entry.Height);
    AppendLeInt32(out, entry.FragmentCount ? *entry.FragmentCount : ToI32(entry.Fragments.size()));
    for (const TFragmentRecord& fragment : entry.Fragments) {
      out += static_cast<char>(fragment.Type);
      AppendLe32(out, fragment.Offset);
      AppendLe32(out, fragment.PackedSize);
      AppendLe32(out, fragment.UnpackedSize);
    }
  }
  return out;
}

std::string CompressPayload(const std::string& raw, int level, TPayloadFault fault) {
  std::string stream = Compress(raw, level);
  // Even without a fault the second header byte follows level: 6 gives 9C, 9 gives DA.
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
      stream.resize(kZlibHeaderSize + CutDeflateSize(stream));
      break;
  }
  return stream;
}

TFragmentRecord TDataFileBuilder::AddPayload(const std::string& raw, int level,
                                             TPayloadFault fault) {
  TFragmentRecord record;
  // Must be read before the append. Every size check also runs before bytes_ grows, so a throw
  // leaves the builder unchanged.
  record.Offset = ToU32(bytes_.size());
  record.UnpackedSize = ToU32(raw.size());
  if (fault == TPayloadFault::CutShort) {
    // The full stream stays in the file; only the catalogue's size is short.
    std::string stream = CompressPayload(raw, level);
    // Of a 106-byte stream, 100 bytes are deflate data and 50 are recorded; without a fault the
    // record would say 104, trailer included.
    record.PackedSize = ToU32(CutDeflateSize(stream));
    bytes_ += stream;
  } else {
    std::string stream = CompressPayload(raw, level, fault);
    record.PackedSize = ToU32(stream.size() - kZlibHeaderSize);
    bytes_ += stream;
  }
  return record;
}

void TDataFileBuilder::AddBytes(const std::string& bytes) { bytes_ += bytes; }

void WriteCache(const std::string& headerPath, const std::string& dataPath,
                const std::vector<TTextureDescription>& textures) {
  TDataFileBuilder data;
  std::vector<TEntryRecord> entries;
  for (const TTextureDescription& texture : textures) {
    TEntryRecord entry;
    entry.Name = texture.Name;
    entry.Format = texture.Format;
    entry.Width = texture.Width;
    entry.Height = texture.Height;
    entry.Fragments.push_back(data.AddPayload(texture.Blocks, 6, texture.Fault));
    entries.push_back(std::move(entry));
  }
  // Both files are complete in memory by now, so a size or compression error has thrown before
  // either path is touched.
  WriteFile(headerPath, EncodeCatalogue(entries));
  WriteFile(dataPath, data.Bytes());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("cannot create " + path);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check must follow it to notice a late write failure.
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path);
}

}  // namespace cachegen
