/*
 * Builds catalogue files byte by byte, writes them to a temporary directory, reads them with
 * ReadCatalogue and compares either the textures as text or the class and message of the raised
 * error. A file starts with a 32-bit entry count. An entry is a 32-bit name length, the name
 * bytes, three 16-bit fields, a 32-bit fragment count and then 13 bytes per fragment. The
 * positions quoted in the expected messages are sums of these sizes, so a change to a builder
 * moves them. CaptureError turns a throw into data, and an empty ClassName stands for a read that
 * succeeded.
 */
#include "cache/catalogue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/capture_error.h"
#include "support/temp_dir.h"

namespace cache {
namespace {

using testing_support::Byte;
using testing_support::CaptureError;
using testing_support::Le16;
using testing_support::Le32;
using testing_support::Name;
using testing_support::RaisedError;
using testing_support::TempDir;

// Six bytes between the name and the fragment count. The order matters: the tests expect format
// first, then width, then height.
std::string Fields(std::uint16_t format, std::uint16_t width, std::uint16_t height) {
  return Le16(format) + Le16(width) + Le16(height);
}

// One 13-byte record: the type byte, then three 32-bit values. The default type 1 is the one the
// good files use; tests pass another value to provoke the "Got type" error at the record's first
// byte.
std::string Fragment(std::uint32_t offset, std::uint32_t packed, std::uint32_t unpacked,
                     std::uint8_t type = 1) {
  return Byte(type) + Le32(offset) + Le32(packed) + Le32(unpacked);
}

// Flattens a texture into one line so that a single comparison covers all its fields and the
// fragment order. The entry kAbc becomes "[abc] 517 8x4 {7,9,32}", with numbers in decimal and
// unsigned.
std::string Describe(const TTexture& t) {
  std::string out = "[" + std::string(t.Name) + "] " + std::to_string(t.Format) + " " +
                    std::to_string(t.Width) + "x" + std::to_string(t.Height);
  for (const TFragment& f : t.Fragments) {
    out += " {" + std::to_string(f.Offset) + "," + std::to_string(f.PackedSize) + "," +
           std::to_string(f.UnpackedSize) + "}";
  }
  return out;
}

// Comparing the whole list also catches a missing, surplus or reordered texture, not just wrong
// contents.
std::vector<std::string> Describe(const std::vector<TTexture>& textures) {
  std::vector<std::string> out;
  for (const TTexture& t : textures) out.push_back(Describe(t));
  return out;
}

// One complete entry named "abc" with one fragment: 30 bytes.
const std::string kAbc = Name("abc") + Fields(FormatDXT1, 8, 4) + Le32(1) + Fragment(7, 9, 32);

TEST(CatalogueTest, BrokenFiles) {
  // Stops just before the fragment count: 4 bytes of entry count, 7 of name and 6 of fields make
  // 17. Once a case appends the count, the first type byte sits at 21 and the next record's at 34,
  // as the messages below expect.
  const std::string abcHead = Le32(1) + Name("abc") + Fields(FormatDXT1, 4, 4);
  const struct {
    const char* label;
    std::string bytes;
    const char* className;
    // A std::string rather than a C string, because one expected message contains a zero byte and
    // would be cut short there.
    std::string message;
  } cases[] = {
      {"empty file", "", "EReadError", "Stream read error"},
      {"one byte", Byte(1), "EReadError", "Stream read error"},
      {"three bytes", std::string(3, '\0'), "EReadError", "Stream read error"},
      {"count -1", Le32(0xFFFFFFFF) + kAbc, "ERangeError", "Range check error"},
      {"most negative count", Le32(0x80000000), "ERangeError", "Range check error"},
      {"count larger than the entries", Le32(2) + kAbc, "EReadError", "Stream read error"},
      {"name longer than the file", Le32(1) + Le32(10) + "abc", "EReadError", "Stream read error"},
      {"type 0 at the first fragment", abcHead + Le32(1) + Fragment(0, 0, 0, 0), "Exception",
       "Got type: 0 at pos 21: abc"},
      {"type byte printed unsigned", abcHead + Le32(1) + Fragment(0, 0, 0, 0xFF), "Exception",
       "Got type: 255 at pos 21: abc"},
      {"type 2 at a later fragment", abcHead + Le32(3) + Fragment(1, 2, 3) + Fragment(0, 0, 0, 2),
       "Exception", "Got type: 2 at pos 34: abc"},
      {"wrong type in the second entry",
       Le32(2) + kAbc + Name("de") + Fields(0, 0, 0) + Le32(1) + Fragment(0, 0, 0, 0), "Exception",
       "Got type: 0 at pos 50: de"},
      {"empty name", Le32(1) + Name("") + Fields(0, 0, 0) + Le32(1) + Byte(0), "Exception",
       "Got type: 0 at pos 18: "},
      // Only the four length bytes are consumed, so the type byte still sits at 18.
      {"negative name length", Le32(1) + Le32(0xFFFFFFFB) + Fields(0, 0, 0) + Le32(1) + Byte(3),
       "Exception", "Got type: 3 at pos 18: "},
      {"name with a zero byte is quoted whole",
       Le32(1) + Name(std::string("a\0b", 3)) + Fields(0, 0, 0) + Le32(1) + Byte(0), "Exception",
       "Got type: 0 at pos 21: " + std::string("a\0b", 3)},
      {"negative fragment count", abcHead + Le32(0xFFFFFFFF) + Fragment(0, 0, 0), "ERangeError",
       "Range check error"},
  };
  TempDir dir;
  // The same file name is overwritten for each case, while the vector and name store are new, so
  // no result can leak from one case into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.Write("cat.rtc", c.bytes);
    std::vector<TTexture> textures;
    TNameStore names;
    const RaisedError error = CaptureError([&] { ReadCatalogue(path, textures, names); });
    EXPECT_EQ(error.ClassName, c.className);
    EXPECT_EQ(error.Message, c.message);
  }
}

TEST(CatalogueTest, EveryTruncationIsAReadError) {
  // Cuts inside the count, the name length, the name, each 16-bit field, the fragment count, the
  // type byte and each 32-bit fragment field.
  const std::string whole = Le32(1) + kAbc;
  TempDir dir;
  // The whole file is 34 bytes, so the cuts run from 0 to 33. The full length is left out because
  // that read would succeed.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE("first " + std::to_string(size) + " bytes");
    const std::string path = dir.Write("cat.rtc", whole.substr(0, size));
    std::vector<TTexture> textures;
    TNameStore names;
    const RaisedError error = CaptureError([&] { ReadCatalogue(path, textures, names); });
    EXPECT_EQ(error.ClassName, "EReadError");
    EXPECT_EQ(error.Message, "Stream read error");
  }
}

TEST(CatalogueTest, EntriesBeforeAFailureStayComplete) {
  // One entry with a fragment and one without, so both shapes are shown to survive a failure
  // further on.
  const std::string first = Name("one") + Fields(FormatDXT1, 4, 8) + Le32(1) + Fragment(1, 2, 3);
  const std::string second = Name("two") + Fields(FormatDXT5, 16, 16) + Le32(0);
  const struct {
    const char* label;
    std::string bytes;
    const char* className;
  } cases[] = {
      {"file ends in the third entry", Le32(4) + first + second + Le32(5) + "thr", "EReadError"},
      {"bad type in the third entry",
       Le32(3) + first + second + Name("bad") + Fields(0, 0, 0) + Le32(2) + Fragment(0, 0, 0) +
           Fragment(0, 0, 0, 9),
       "Exception"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.Write("cat.rtc", c.bytes);
    std::vector<TTexture> textures;
    TNameStore names;
    EXPECT_EQ(CaptureError([&] { ReadCatalogue(path, textures, names); }).ClassName, c.className);
    // An assertion that ends the test, since the next lines index the first two elements. It asks
    // for at least two, because the vector may also hold empty elements for entries that were
    // announced but not read.
    ASSERT_GE(textures.size(), 2u);
    EXPECT_EQ(Describe(textures[0]), "[one] 517 4x8 {1,2,3}");
    EXPECT_EQ(Describe(textures[1]), "[two] 519 16x16");
    // Whatever stands after them is still empty: the failing entry is not stored.
    for (std::size_t i = 2; i < textures.size(); ++i) EXPECT_EQ(Describe(textures[i]), "[] 0 0x0");
  }
}

// These counts are all positive as signed 32-bit numbers, so unlike the negative ones in
// BrokenFiles they are not expected to raise ERangeError.
TEST(CatalogueTest, HugeCountsFailWithoutReadingOn) {
  // Either memory refuses the request or the file runs out first; both are fine, and neither may
  // fill the memory it asked for.
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"entry count 2^31-1", Le32(0x7FFFFFFF) + kAbc},
      {"entry count 2^27", Le32(134217728) + kAbc},
      {"name length 2^31-1", Le32(1) + Le32(0x7FFFFFFF) + "abc"},
      {"fragment count 2^31-1", Le32(1) + Name("abc") + Fields(0, 0, 0) + Le32(0x7FFFFFFF)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.Write("cat.rtc", c.bytes);
    std::vector<TTexture> textures;
    TNameStore names;
    const RaisedError error = CaptureError([&] { ReadCatalogue(path, textures, names); });
    EXPECT_TRUE(error.ClassName == "EOutOfMemory" || error.ClassName == "EReadError")
        << error.ClassName << ": " << error.Message;
  }
}

TEST(CatalogueTest, GoodFiles) {
  // The explicit length 5 is needed: without it the string would end at its leading zero byte and
  // be empty.
  const std::string oddName("\0 z\x80\xFF", 5);
  const struct {
    const char* label;
    std::string bytes;
    std::vector<std::string> textures;
  } cases[] = {
      {"count 0", Le32(0), {}},
      {"count 0 with bytes after it", Le32(0) + "garbage", {}},
      {"count smaller than the entries",
       Le32(1) + kAbc + kAbc + "\xFF\xFF",
       {"[abc] 517 8x4 {7,9,32}"}},
      {"name bytes kept as stored",
       Le32(1) + Name(oddName) + Fields(1, 2, 3) + Le32(0),
       {"[" + oddName + "] 1 2x3"}},
      {"zero name length: Format follows the length",
       Le32(1) + Le32(0) + Fields(0x1234, 5, 6) + Le32(0),
       {"[] 4660 5x6"}},
      {"negative name length: Format follows the length",
       Le32(1) + Le32(0x80000000) + Fields(0x1234, 5, 6) + Le32(0),
       {"[] 4660 5x6"}},
      {"fields stored unvalidated",
       Le32(1) + Name("x") + Fields(0xFFFF, 0, 3) + Le32(0),
       {"[x] 65535 0x3"}},
      {"two fragments in file order",
       Le32(1) + Name("ab") + Fields(FormatDXT5, 4, 4) + Le32(2) + Fragment(10, 20, 30) +
           Fragment(0xFFFFFFFF, 0x80000000, 0),
       {"[ab] 519 4x4 {10,20,30} {4294967295,2147483648,0}"}},
      {"entries in file order",
       Le32(3) + Name("c") + Fields(1, 1, 1) + Le32(0) + Name("a") + Fields(2, 2, 2) + Le32(1) +
           Fragment(1, 1, 1) + Name("b") + Fields(3, 3, 3) + Le32(0),
       {"[c] 1 1x1", "[a] 2 2x2 {1,1,1}", "[b] 3 3x3"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.Write("cat.rtc", c.bytes);
    // Starting with one element makes the "count 0" cases meaningful, as they pass only if the
    // read empties the vector.
    std::vector<TTexture> textures(1);  // what was there before is dropped
    TNameStore names;
    const RaisedError error = CaptureError([&] { ReadCatalogue(path, textures, names); });
    EXPECT_EQ(error.ClassName, "") << error.Message;
    EXPECT_EQ(Describe(textures), c.textures);
  }
}

// Names of every length from none to several kilobytes fill the store's blocks to their ends,
// open new ones and get blocks of their own; each must come back whole, and a second read of
// the same store must not keep the first one's names.
TEST(CatalogueTest, ManyNamesOfMixedLengths) {
  constexpr int kCount = 3000;
  std::string bytes = Le32(kCount);
  std::vector<std::string> expected;
  for (int k = 0; k < kCount; ++k) {
    // The lengths jump about instead of growing steadily: k = 1 gives 37, k = 243 gives 8991 and k
    // = 244 wraps round to 27. Only k = 0 gives an empty name.
    std::string name(static_cast<std::size_t>(k * 37 % 9001), static_cast<char>('a' + k % 26));
    // The first byte varies separately from the fill letter, so mixed-up names show. It is zero at
    // k = 251, for example, which also tests a long name that begins with a zero byte.
    if (!name.empty()) name.front() = static_cast<char>(k % 251);
    bytes += Name(name) + Fields(FormatDXT1, 4, 4) + Le32(0);
    expected.push_back("[" + name + "] 517 4x4");
  }
  TempDir dir;
  std::vector<TTexture> textures;
  TNameStore names;
  // Both rounds share the vector and the store declared above, so the second read has to replace
  // the first one's results rather than add to them.
  for (int round = 0; round < 2; ++round) {
    const RaisedError error =
        CaptureError([&] { ReadCatalogue(dir.Write("cat.rtc", bytes), textures, names); });
    ASSERT_EQ(error.ClassName, "") << error.Message;
    EXPECT_EQ(Describe(textures), expected);
  }
}

TEST(CatalogueTest, UnopenablePathsQuoteThePath) {
  TempDir dir;
  const std::string file = dir.Write("file", Le32(0));
  // In order: an empty path, the directory itself, a missing file, a path that treats a regular
  // file as a directory, and a file in a missing directory.
  const std::string cases[] = {"", dir.Path(), dir / "missing.rtc", file + "/cat.rtc",
                               dir / "no dir/cat.rtc"};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    std::vector<TTexture> textures;
    TNameStore names;
    const RaisedError error = CaptureError([&] { ReadCatalogue(path, textures, names); });
    EXPECT_EQ(error.ClassName, "EFOpenError");
    EXPECT_EQ(error.Message, "Unable to open file \"" + path + "\"");
    // The vector was empty before the call, so this shows that a failed open adds no entry.
    EXPECT_TRUE(textures.empty());
  }
}

// Over 2 MiB, so the reader's buffer refills inside a long name and again inside the fragment
// records; positions have to stay counted from the start of the file across every refill.
TEST(CatalogueTest, LargeFileKeepsPositionsAcrossRefills) {
  constexpr int kFragments = 70000;
  std::string body;
  // Each record holds values derived from its index, so a skipped, repeated or shifted record is
  // noticed. Record j starts 13 * j bytes into the body.
  for (int j = 0; j < kFragments; ++j) body += Fragment(j, 3 * j, 0xFFFFFFFFu - j);
  // The name ends the first buffer, so the second one ends 2 buffers into the file. The two name
  // lengths put that end once between two records and once inside a record's 32-bit field.
  const std::size_t secondEnd = 2 * base::TByteReader::BufferSize;
  // As an example, with a buffer of 1048576 bytes the second one ends at 2097152. The first length
  // gives a head of 1500049 bytes, leaving 597103, exactly 45931 records. The second gives
  // 1500055, leaving 45930 records and 7 bytes, which falls inside the packed size.
  for (std::size_t nameLength : {1500000, 1500006}) {
    const std::string longName(nameLength, 'n');
    const std::string head = Le32(2) + Name(longName) + Fields(FormatDXT1, 4, 4) + Le32(1) +
                             Fragment(5, 6, 7) + Name("many") + Fields(FormatDXT5, 8, 8) +
                             Le32(kFragments);
    // Makes sure the file reaches past the second buffer's end, which also keeps atEnd below
    // kFragments. Shortening the name or the body too far would stop the test from crossing that
    // refill.
    ASSERT_GT(head.size() + body.size(), secondEnd);
    // Index of the record that contains the first byte after the second buffer's end; it starts
    // exactly there when the division leaves no remainder.
    const int atEnd = static_cast<int>((secondEnd - head.size()) / 13);

    TempDir dir;
    {
      SCOPED_TRACE("all good, name of " + std::to_string(nameLength));
      std::vector<TTexture> textures;
      TNameStore names;
      const std::string path = dir.Write("cat.rtc", head + body);
      const RaisedError error = CaptureError([&] { ReadCatalogue(path, textures, names); });
      ASSERT_EQ(error.ClassName, "") << error.Message;
      ASSERT_EQ(textures.size(), 2u);
      EXPECT_EQ(textures[0].Name, longName);
      // Skips the opening bracket, the name, the closing bracket and the space, which is
      // nameLength + 3 characters.
      EXPECT_EQ(Describe(textures[0]).substr(nameLength + 3), "517 4x4 {5,6,7}");
      ASSERT_EQ(textures[1].Fragments.size(), static_cast<std::size_t>(kFragments));
      for (int j = 0; j < kFragments; ++j) {
        const TFragment& f = textures[1].Fragments[j];
        if (f.Offset != static_cast<std::uint32_t>(j) || f.PackedSize != 3u * j ||
            f.UnpackedSize != 0xFFFFFFFFu - j) {
          ADD_FAILURE() << "fragment " << j << " is " << f.Offset << "," << f.PackedSize << ","
                        << f.UnpackedSize;
          // Stops at the first mismatch, since one shifted record would otherwise report a failure
          // for thousands of others.
          break;
        }
      }
    }
    // The very first and last records, plus the one at the buffer's end and its two neighbours,
    // where a position counted from the wrong base would show.
    for (int bad : {0, atEnd - 1, atEnd, atEnd + 1, kFragments - 1}) {
      const std::size_t position = head.size() + 13u * bad;
      SCOPED_TRACE("bad fragment " + std::to_string(bad) + " at " + std::to_string(position));
      std::string bytes = head + body;
      // Overwrites the record's type byte, 1 in the good file, and leaves the file's length and
      // all other positions unchanged.
      bytes[position] = 4;
      const std::string path = dir.Write("cat.rtc", bytes);
      std::vector<TTexture> textures;
      TNameStore names;
      const RaisedError error = CaptureError([&] { ReadCatalogue(path, textures, names); });
      EXPECT_EQ(error.ClassName, "Exception");
      EXPECT_EQ(error.Message, "Got type: 4 at pos " + std::to_string(position) + ": many");
    }
  }
}

}  // namespace
}  // namespace cache
