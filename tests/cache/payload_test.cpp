/*
 * Runs FetchPayload on small hand-made data files and checks either the payload it returns or the
 * exact class and message of the error it raises. A fetch takes a path, an offset, a packed size
 * and an unpacked size: a two-byte header is read at the offset, the packed bytes follow it, and
 * they are inflated to the unpacked size. Most tests are tables whose rows are written to a file
 * in a temporary folder and fetched in turn. The helpers build streams byte by byte or with zlib,
 * and count open descriptors around a fetch to show when the data file is closed.
 */
#include "cache/payload.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/cache_writer.h"
#include "support/capture_error.h"
#include "support/temp_dir.h"

namespace cache {
namespace {

using testing_support::Byte;
using testing_support::CaptureError;
using testing_support::Le16;
using testing_support::RaisedError;
using testing_support::TempDir;

// The one header the fetch accepts. Packed sizes in these tests leave out its two bytes, which is
// why stream sizes appear below with 2 subtracted.
const std::string kHeader = "\x78\x9C";

// A deflate stored block spelled byte by byte: BFINAL/BTYPE, LEN, ~LEN, the bytes.
std::string StoredBlock(const std::string& bytes, bool final = true) {
  // LEN has 16 bits, so one block holds at most 65535 bytes; longer input would be truncated here.
  const auto length = static_cast<std::uint16_t>(bytes.size());
  // The complement is taken on a promoted int and must be cut back to 16 bits. Ten bytes in a
  // final block give 01 0A 00 F5 FF and then the data.
  return Byte(final ? 1 : 0) + Le16(length) + Le16(static_cast<std::uint16_t>(~length)) + bytes;
}

// Gives a whole zlib stream: header, deflate data and the four bytes of Adler-32. The default
// level matters, because zlib writes 78 9C for level 6 and other header bytes for levels such as 1
// or 9.
std::string Zlib(const std::string& raw, int level = 6) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(raw.data()), raw.size(), level),
            Z_OK);
  // compress2 has replaced the upper bound in size with the real length, so the unused tail is
  // dropped.
  out.resize(size);
  return out;
}

// Bytes that deflate cannot shrink much, so a cut stream yields only part of them.
std::string Noise(std::size_t size) {
  std::string out(size, '\0');
  // A fixed seed gives the same bytes on each run. The top byte of the state is used because the
  // low bits of such a generator repeat after short periods.
  std::uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// The count includes the "." and ".." entries and the descriptor opendir itself holds, so it means
// something only when compared with another count from this function.
int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

std::string Contents(const PayloadFetch& fetch) {
  return std::string(reinterpret_cast<const char*>(fetch.Payload.Data()), fetch.Payload.Size());
}

// The first value that does not fit a signed 32-bit integer.
constexpr std::uint32_t k2To31 = 0x80000000u;

TEST(PayloadTest, Failures) {
  const std::string ten = "0123456789";
  const std::string stored = kHeader + StoredBlock(ten);  // 17 bytes: 2 + 5 + 10
  const std::string noise = Noise(20000);
  testing_support::TDataFileBuilder cut;
  // Puts bytes ahead of the payload, so the case has to use the offset from its record.
  cut.AddBytes("pad");
  const testing_support::TFragmentRecord cutShort =
      cut.AddPayload(noise, 6, testing_support::TPayloadFault::CutShort);
  const std::string spoiled =
      testing_support::CompressPayload(noise, 6, testing_support::TPayloadFault::BadDeflate);
  // Sizes are chosen at the edges. The stored stream has 17 bytes, so a packed size of 15 is the
  // most that fits after the header and 16 is one too many. A packed size of 8 holds the 5 bytes
  // of block header and only 3 of the 10 wanted, a "buffer error"; asking for 11 bytes from a
  // complete block of 10 is a "Stream read error". The byte 07 marks a final block with the
  // reserved type 3.
  const struct {
    const char* label;
    std::string data;
    // The three numbers fail differently at 2^31: as an offset it is a read error, as a packed or
    // unpacked size a range error.
    std::uint32_t offset, packed, unpacked;
    const char* className;
    // The header is shown as a little-endian hexadecimal word padded to four places with spaces,
    // not zeros: bytes 78 01 give 0x0178, printed as " 178". Swapped bytes 9C 78 therefore print
    // as 789C.
    const char* message;
  } cases[] = {
      {"header 78 DA", "\x78\xDA" + StoredBlock(ten), 0, 15, 10, "Exception", "Wrong header: DA78"},
      {"header 78 01", "\x78\x01" + StoredBlock(ten), 0, 15, 10, "Exception", "Wrong header:  178"},
      {"header 00 00", std::string(2, '\0') + StoredBlock(ten), 0, 15, 10, "Exception",
       "Wrong header:    0"},
      {"header 1F 8B", "\x1F\x8B" + StoredBlock(ten), 0, 15, 10, "Exception", "Wrong header: 8B1F"},
      {"header bytes swapped", "\x9C\x78" + StoredBlock(ten), 0, 15, 10, "Exception",
       "Wrong header: 789C"},
      {"header read at the offset, not at 0", stored + "\x78\x01", 17, 0, 0, "Exception",
       "Wrong header:  178"},
      {"empty data file", "", 0, 0, 0, "EReadError", "Stream read error"},
      {"offset at the end of the file", stored, 17, 0, 0, "EReadError", "Stream read error"},
      {"offset at the last byte", stored, 16, 0, 0, "EReadError", "Stream read error"},
      {"offset far beyond the file", stored, 0x7FFFFFFF, 0, 0, "EReadError", "Stream read error"},
      {"offset 2^31", stored, k2To31, 15, 10, "EReadError", "Stream read error"},
      {"offset FF FF FF FF", stored, 0xFFFFFFFF, 15, 10, "EReadError", "Stream read error"},
      {"packed size one past the file", stored, 0, 16, 10, "EReadError", "Stream read error"},
      {"packed size past the file at an offset", "xy" + stored, 2, 16, 10, "EReadError",
       "Stream read error"},
      {"packed size 2^31", stored, 0, k2To31, 10, "ERangeError", "Range check error"},
      {"packed size FF FF FF FF", stored, 0, 0xFFFFFFFF, 10, "ERangeError", "Range check error"},
      {"packed size 0", stored, 0, 0, 10, "Edecompressionerror", "buffer error"},
      {"stored block cut short", stored, 0, 8, 10, "Edecompressionerror", "buffer error"},
      {"compressed stream cut short", cut.Bytes(), cutShort.Offset, cutShort.PackedSize,
       cutShort.UnpackedSize, "Edecompressionerror", "buffer error"},
      {"unpacked size larger than the data", stored, 0, 15, 11, "EReadError", "Stream read error"},
      {"unpacked size 2^31", stored, 0, 15, k2To31, "ERangeError", "Range check error"},
      {"unpacked size FF FF FF FF", stored, 0, 15, 0xFFFFFFFF, "ERangeError", "Range check error"},
      {"reserved block type", kHeader + "\x07" + ten, 0, 11, 10, "Edecompressionerror",
       "data error"},
      {"stored length complement wrong", kHeader + std::string("\x01\x0A\x00\xF5\xFE", 5) + ten, 0,
       15, 10, "Edecompressionerror", "data error"},
      {"spoiled compressed stream", spoiled, 0, static_cast<std::uint32_t>(spoiled.size() - 2),
       20000, "Edecompressionerror", "data error"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.Write("data.rtc", c.data);
    // Counted after the file is written, so a difference can come only from the fetch.
    const int before = OpenDescriptors();
    // When nothing is raised the class name comes back empty, so a fetch that wrongly succeeds
    // fails the comparison below.
    const RaisedError error =
        CaptureError([&] { FetchPayload(path, c.offset, c.packed, c.unpacked); });
    EXPECT_EQ(error.ClassName, c.className);
    EXPECT_EQ(error.Message, c.message);
    EXPECT_EQ(OpenDescriptors(), before) << "the data file was left open";
  }
}

// Rows carry more than one fault where the order matters, and the expected error shows which check
// comes first. Together with the failures above, the order is: read the header, compare it, check
// the range of the packed size, copy the packed bytes, check the range of the unpacked size,
// inflate. An unpacked size of 0 skips only the last step.
TEST(PayloadTest, FailuresComeInOrder) {
  const std::string ten = "0123456789";
  const std::string stored = kHeader + StoredBlock(ten);
  // 13 bytes in all, so a packed size of 11 is copied in full and the bad block would be noticed
  // only when inflating.
  const std::string badDeflate = kHeader + "\x07" + ten;
  const struct {
    const char* label;
    std::string data;
    std::uint32_t offset, packed, unpacked;
    const char* className;
    const char* message;
  } cases[] = {
      {"header read before the header check", "\x78", 0, k2To31, 0xFFFFFFFF, "EReadError",
       "Stream read error"},
      {"header before the packed size", "\x78\xDA" + ten, 0, k2To31, 0xFFFFFFFF, "Exception",
       "Wrong header: DA78"},
      {"header before a short copy", "\x78\xDA", 0, 100, k2To31, "Exception", "Wrong header: DA78"},
      {"copy before the unpacked size", stored, 0, 100, k2To31, "EReadError", "Stream read error"},
      {"unpacked size before inflating", badDeflate, 0, 11, k2To31, "ERangeError",
       "Range check error"},
      {"unpacked 0 still checks the header", "\x78\xDA" + ten, 0, 10, 0, "Exception",
       "Wrong header: DA78"},
      {"unpacked 0 still needs the header bytes", stored, 17, 0, 0, "EReadError",
       "Stream read error"},
      {"unpacked 0 still copies", stored, 0, 16, 0, "EReadError", "Stream read error"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.Write("data.rtc", c.data);
    const RaisedError error =
        CaptureError([&] { FetchPayload(path, c.offset, c.packed, c.unpacked); });
    EXPECT_EQ(error.ClassName, c.className);
    EXPECT_EQ(error.Message, c.message);
  }
}

TEST(PayloadTest, UnopenableDataFiles) {
  TempDir dir;
  // A regular file, used below as if it were a folder, so that the path runs through something
  // that is not a directory.
  const std::string file = dir.Write("file", kHeader + StoredBlock("abc"));
  // The open comes first: an offset that could never be read does not hide it.
  const std::string cases[] = {"", dir.Path(), dir / "missing.rtc", file + "/data.rtc"};
  // On Linux a directory can be opened read-only without an error, so a successful open call alone
  // would not be enough to refuse that path.
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    const RaisedError error = CaptureError([&] { FetchPayload(path, 0xFFFFFFFF, 8, 3); });
    EXPECT_EQ(error.ClassName, "EFOpenError");
    EXPECT_EQ(error.Message, "Unable to open file \"" + path + "\"");
  }
}

TEST(PayloadTest, Successes) {
  const std::string ten = "0123456789";
  const std::string stored = kHeader + StoredBlock(ten);
  // Half hardly compressible and half one repeated byte, 200000 bytes in all, so the stream mixes
  // both kinds of data.
  const std::string big = Noise(100000) + std::string(100000, 'z');
  const std::string zlib = Zlib(big);
  const auto zlibPacked = static_cast<std::uint32_t>(zlib.size() - 2);
  std::string badTrailer = zlib;
  // The last byte belongs to the Adler-32. XOR with a nonzero value is sure to change it and
  // leaves the deflate data intact.
  badTrailer.back() = static_cast<char>(badTrailer.back() ^ 0x55);
  // Inflating stops once the wanted bytes are there. With a packed size of 9, the 5 bytes of block
  // header and 4 of data are enough for 4 bytes, although the block claims 10. The two blocks take
  // 5 + 3 and 5 + 2 bytes, 15 together. The Adler-32 is not checked, so it may be wrong, outside
  // the packed size or absent from the file.
  const struct {
    const char* label;
    std::string data;
    std::uint32_t offset, packed, unpacked;
    std::string payload;
  } cases[] = {
      {"stored block, all of it", stored, 0, 15, 10, ten},
      {"stored block, first bytes", stored, 0, 15, 4, "0123"},
      {"stored block at an offset", "junk" + stored + "junk", 4, 15, 10, ten},
      {"stored block cut after the wanted bytes", stored, 0, 9, 4, "0123"},
      {"two stored blocks", kHeader + StoredBlock("abc", false) + StoredBlock("de"), 0, 15, 5,
       "abcde"},
      {"empty stored block, nothing wanted", kHeader + StoredBlock(""), 0, 5, 0, ""},
      {"unpacked 0 with packed 0", kHeader, 0, 0, 0, ""},
      {"unpacked 0 does not inflate bad data", kHeader + "\x07" + ten, 0, 11, 0, ""},
      {"zlib stream", zlib, 0, zlibPacked, static_cast<std::uint32_t>(big.size()), big},
      {"wrong checksum", badTrailer, 0, zlibPacked, static_cast<std::uint32_t>(big.size()), big},
      {"checksum left out of the packed bytes", zlib, 0, zlibPacked - 4,
       static_cast<std::uint32_t>(big.size()), big},
      {"checksum missing from the file", zlib.substr(0, zlib.size() - 4), 0, zlibPacked - 4,
       static_cast<std::uint32_t>(big.size()), big},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.Write("data.rtc", c.data);
    const int before = OpenDescriptors();
    {
      // Lives in its own scope so that it is destroyed, and its data file closed, before the
      // descriptors are counted again.
      PayloadFetch fetch;
      const RaisedError error =
          CaptureError([&] { fetch = FetchPayload(path, c.offset, c.packed, c.unpacked); });
      ASSERT_EQ(error.ClassName, "") << error.Message;
      EXPECT_EQ(Contents(fetch), c.payload);
      EXPECT_TRUE(fetch.Data.IsOpen());  // held until the export has written its file
    }
    EXPECT_EQ(OpenDescriptors(), before) << "the data file outlived its fetch";
  }
}

TEST(PayloadTest, PayloadsFromADataFileBuilder) {
  // Nothing, one byte, small and large data that hardly compresses, and a long run that compresses
  // well.
  const std::string inputs[] = {"", "x", Noise(3000), std::string(70000, 'q'), Noise(300000)};
  testing_support::TDataFileBuilder builder;
  builder.AddBytes("filler before the first payload");
  std::vector<testing_support::TFragmentRecord> records;
  // The payloads share one file, and record i belongs to input i, which the loop below relies on.
  for (const std::string& raw : inputs) records.push_back(builder.AddPayload(raw));
  TempDir dir;
  const std::string path = dir.Write("data.rtc", builder.Bytes());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE("payload " + std::to_string(i));
    const testing_support::TFragmentRecord& r = records[i];
    PayloadFetch fetch;
    const RaisedError error =
        CaptureError([&] { fetch = FetchPayload(path, r.Offset, r.PackedSize, r.UnpackedSize); });
    ASSERT_EQ(error.ClassName, "") << error.Message;
    EXPECT_TRUE(Contents(fetch) == inputs[i]);
  }
}

// Offsets up to 2^31 - 1 are valid; a sparse file reaches them without writing gigabytes.
TEST(PayloadTest, HighestValidOffset) {
  TempDir dir;
  const std::uint32_t offset = 0x7FFFFFFF;
  const std::string path = dir.Write("data.rtc", "");
  // Extending the file leaves a hole, so the next byte appended lands exactly at the offset under
  // test.
  std::filesystem::resize_file(path, offset);
  {
    const std::string stream = kHeader + StoredBlock("high");
    // Append mode writes at the end of the file, so no seek to a large position is needed.
    std::FILE* file = std::fopen(path.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(stream.data(), 1, stream.size(), file), stream.size());
    // Closing flushes the buffered bytes; a write that fails only at that point is caught here,
    // before the fetch.
    ASSERT_EQ(std::fclose(file), 0);
  }
  PayloadFetch fetch;
  // 9 packed bytes are the 5 of the block header and the 4 of "high".
  const RaisedError error = CaptureError([&] { fetch = FetchPayload(path, offset, 9, 4); });
  ASSERT_EQ(error.ClassName, "") << error.Message;
  EXPECT_EQ(Contents(fetch), "high");
  // From 2^31 on the same file is refused, although bytes lie there.
  EXPECT_EQ(CaptureError([&] { FetchPayload(path, k2To31, 0, 0); }).ClassName, "EReadError");
}

}  // namespace
}  // namespace cache
