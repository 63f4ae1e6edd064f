#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/texture.h"

// The one cache writer: builds catalogue and data files byte by byte, so tests can make both
// sound caches and the broken ones a reader has to reject, and the generators their samples.
// Failures to build or write raise std::runtime_error.
namespace testing_support {

// The names a run looks for when given no -h or -d.
constexpr const char* CatalogueName = "texture.cache.hdr.rtc";
constexpr const char* DataName = "texture.cache.data.rtc";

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
  // Appends a zlib stream made elsewhere (78 9C first) that inflates to `unpackedSize` bytes.
  TFragmentRecord AddStream(const std::string& stream, std::uint32_t unpackedSize);
  // Filler, or streams made by hand.
  void AddBytes(const std::string& bytes);
  void Reserve(std::size_t bytes) { bytes_.reserve(bytes); }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The catalogue of `textures`; the payload of each that has one is appended to `data` on the way.
// `count` is written instead of textures.size() (negative, too large, ...).
std::string EncodeCatalogue(const std::vector<TFixtureTexture>& textures, TDataFileBuilder& data,
                            std::optional<std::int32_t> count = {});

struct TCacheFiles {
  std::string Catalogue;
  std::string Data;
};

// Both files of `textures`, the data file starting with `lead` (so payloads lie past offset 0).
TCacheFiles BuildCache(const std::vector<TFixtureTexture>& textures, const std::string& lead = "");

// Writes CatalogueName and DataName into `folder`.
void WriteCache(const std::string& folder, const std::vector<TFixtureTexture>& textures);

void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace testing_support
