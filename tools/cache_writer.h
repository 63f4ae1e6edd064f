#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Builds texture cache files byte by byte, so tests can make both sound caches and the broken
// ones a reader has to reject.
namespace cachegen {

struct TFragmentRecord {
  std::uint8_t Type = 1;
  std::uint32_t Offset = 0;
  std::uint32_t PackedSize = 0;
  std::uint32_t UnpackedSize = 0;
};

struct TEntryRecord {
  std::string Name;                        // any bytes, zero bytes included
  std::optional<std::int32_t> NameLength;  // written instead of Name.size(); Name is still written
  std::uint16_t Format = 0x205;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  std::optional<std::int32_t> FragmentCount;  // written instead of Fragments.size()
  std::vector<TFragmentRecord> Fragments;
};

// The catalogue bytes; `count` is written instead of entries.size() (negative, too large, ...).
std::string EncodeCatalogue(const std::vector<TEntryRecord>& entries,
                            std::optional<std::int32_t> count = {});

enum class TPayloadFault {
  None,
  WrongHeader,  // the stream starts 78 DA instead of 78 9C
  BadDeflate,   // the first deflate block has the reserved type 3
  CutShort,     // only half the deflate data is counted as packed
};

// The zlib stream of `raw` as compress2 makes it at `level`, spoiled as `fault` names. For
// CutShort the stream is cut after the header and half the deflate data.
std::string CompressPayload(const std::string& raw, int level = 6,
                            TPayloadFault fault = TPayloadFault::None);

// Collects payloads into an in-memory data file.
class TDataFileBuilder {
 public:
  // Appends the stream of `raw` and returns the record pointing at it: Offset is where the
  // stream starts, PackedSize everything after its 2 header bytes, UnpackedSize raw.size().
  // With CutShort the whole stream is still appended but PackedSize covers only half the
  // deflate data, as if the catalogue had the size wrong.
  TFragmentRecord AddPayload(const std::string& raw, int level = 6,
                             TPayloadFault fault = TPayloadFault::None);
  // Filler, or streams made by hand.
  void AddBytes(const std::string& bytes);
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

struct TTextureDescription {
  std::string Name;
  std::uint16_t Format = 0x205;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  std::string Blocks;  // the encoded DXT blocks, i.e. the unpacked payload
  TPayloadFault Fault = TPayloadFault::None;
};

// Writes both files; each texture gets one fragment holding its Blocks compressed.
void WriteCache(const std::string& headerPath, const std::string& dataPath,
                const std::vector<TTextureDescription>& textures);

// Throws std::runtime_error when the file cannot be written completely.
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace cachegen
