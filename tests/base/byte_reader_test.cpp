#include "base/byte_reader.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/file.h"
#include "support/capture_error.h"
#include "support/temp_dir.h"

namespace {

using base::TByteReader;
using testing_support::CaptureError;
using testing_support::TempDir;

constexpr std::size_t kBuffer = TByteReader::BufferSize;

// Bytes that differ from those one buffer (or 256 bytes) away, so a field read from the wrong
// place shows.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(i * 131 + (i >> 8) * 7 + (i >> 20) * 29);
  }
  return bytes;
}

const std::uint8_t* At(const std::string& bytes, std::size_t offset) {
  return reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset;
}

// The reader refills when a field does not fit what is left of the buffer: the tail it keeps and
// the bytes it reads have to join into the field, and Position() must go on counting from the
// start of the file.
TEST(TByteReaderTest, FieldsAcrossTheBufferEndArriveWholeAtTheirPositions) {
  // clang-format off
  const struct {
    std::size_t Start;
    int Width;
  } cases[] = {
      {kBuffer - 4, 4}, {kBuffer - 3, 4}, {kBuffer - 2, 4}, {kBuffer - 1, 4}, {kBuffer, 4},
      {kBuffer - 1, 2}, {kBuffer - 1, 1},
      {2 * kBuffer - 1, 2}, {2 * kBuffer - 3, 4},  // the second refill
  };
  // clang-format on
  TempDir dir;
  const std::string bytes = Pattern(2 * kBuffer + 64);
  const std::string path = dir.Write("file", bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE("a " + std::to_string(c.Width) + "-byte field at " + std::to_string(c.Start));
    base::TFile file = base::TFile::OpenForReading(path);
    TByteReader reader(file);
    EXPECT_EQ(reader.Position(), 0u);
    std::vector<char> skipped(c.Start);
    reader.ReadInto(skipped.data(), skipped.size());
    EXPECT_EQ(reader.Position(), c.Start);
    const std::uint32_t got = c.Width == 1   ? reader.ReadByte()
                              : c.Width == 2 ? reader.ReadLe16()
                                             : reader.ReadLe32();
    std::uint32_t want = 0;
    for (int k = c.Width - 1; k >= 0; --k) want = want << 8 | *At(bytes, c.Start + k);
    EXPECT_EQ(got, want);
    EXPECT_EQ(reader.Position(), c.Start + c.Width);
    // The field after it comes from the bytes the refill read.
    EXPECT_EQ(reader.ReadLe32(), base::GetLe32(At(bytes, c.Start + c.Width)));
    EXPECT_EQ(reader.Position(), c.Start + c.Width + 4);
  }
}

TEST(TByteReaderTest, ReadIntoTakesMoreThanABufferAndTheFieldsAfterIt) {
  TempDir dir;
  const std::string bytes = Pattern(3 * kBuffer + 64);
  base::TFile file = base::TFile::OpenForReading(dir.Write("file", bytes));
  TByteReader reader(file);
  EXPECT_EQ(reader.ReadByte(), *At(bytes, 0));  // so the copy starts mid-buffer
  const std::size_t count = 2 * kBuffer + kBuffer / 2 + 3;
  std::string into(count, '\0');
  reader.ReadInto(into.data(), count);
  EXPECT_TRUE(into == bytes.substr(1, count)) << "the copied bytes differ";
  EXPECT_EQ(reader.Position(), 1 + count);
  EXPECT_EQ(reader.ReadLeInt32(), static_cast<std::int32_t>(base::GetLe32(At(bytes, 1 + count))));
  EXPECT_EQ(reader.Position(), 5 + count);
}

TEST(TByteReaderTest, AFileThatEndsInsideAFieldRaisesEReadError) {
  using TRead = std::function<void(TByteReader&)>;
  const auto skip = [](TByteReader& reader, std::size_t count) {
    std::vector<char> skipped(count);
    reader.ReadInto(skipped.data(), count);
  };
  const struct {
    const char* label;
    std::size_t FileSize;
    TRead Read;
  } cases[] = {
      {"a byte of an empty file", 0, [](TByteReader& r) { r.ReadByte(); }},
      {"32 bits of 3 bytes", 3, [](TByteReader& r) { r.ReadLe32(); }},
      {"16 bits, one byte past the buffer", kBuffer + 1,
       [&](TByteReader& r) {
         skip(r, kBuffer);
         r.ReadLe16();
       }},
      {"32 bits across the buffer end", kBuffer + 1,
       [&](TByteReader& r) {
         skip(r, kBuffer - 1);
         r.ReadLe32();
       }},
      {"a copy one byte longer than a file of more than a buffer", kBuffer + 5,
       [&](TByteReader& r) { skip(r, kBuffer + 6); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    base::TFile file = base::TFile::OpenForReading(dir.Write("file", Pattern(c.FileSize)));
    TByteReader reader(file);
    const auto e = CaptureError([&] { c.Read(reader); });
    EXPECT_EQ(e.ClassName, "EReadError");
    EXPECT_EQ(e.Message, "Stream read error");
  }
}

}  // namespace
