/*
 * Checks that a catalogue survives a trip through the reader and the writer unchanged. Fixture
 * entries are encoded to bytes, saved as a file, read into textures with their name store, and
 * written out to a second file whose bytes are compared with the first. The size computed from the
 * textures is compared with the same bytes. Further tests cover input that does not come back byte
 * for byte, and a device that refuses the write.
 */
#include "cache/catalogue_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "cache/catalogue.h"
#include "support/cache_writer.h"
#include "support/bytes.h"
#include "support/capture_error.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TFixtureTexture;
using testing_support::TFragmentRecord;
using testing_support::CaptureError;
using testing_support::Le16;
using testing_support::Le32;
using testing_support::RaisedError;
using testing_support::TempDir;

// The defaults give a 4 by 4 texture, so a case spells out format and size only when they matter
// to it.
TFixtureTexture Entry(std::string name, std::vector<TFragmentRecord> fragments,
                      std::uint16_t format = 0x205, std::uint16_t width = 4,
                      std::uint16_t height = 4) {
  return testing_support::Listed(name, format, width, height, std::move(fragments));
}

// The catalogue bytes of entries that store nothing.
std::string Encode(const std::vector<TFixtureTexture>& entries) {
  // The encoder requires a data file builder; its contents are dropped because these tests compare
  // catalogue bytes alone.
  testing_support::TDataFileBuilder unused;
  return testing_support::EncodeCatalogue(entries, unused);
}

// Reads `bytes` as a catalogue and writes what was read to a new file; returns its bytes.
std::string ReadAndWriteBack(const TempDir& dir, const std::string& bytes,
                             std::uint64_t* size = nullptr) {
  std::vector<cache::TTexture> textures;
  cache::TNameStore names;
  cache::ReadCatalogue(dir.Write("in.rtc", bytes), textures, names);
  // Computed from the textures in memory, before the output exists, so it cannot simply be the
  // length of the written file.
  if (size != nullptr) *size = cache::CatalogueSize(textures);
  base::TFile out(
      ::open((dir / "out.rtc").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  cache::WriteCatalogue(out, textures);
  // Closed first, because the next line opens the file again by its path.
  out.Close();
  return dir.Read("out.rtc");
}

TEST(WriteCatalogueTest, ACatalogueReadAndWrittenBackIsTheSameFile) {
  std::vector<TFixtureTexture> many;
  for (int k = 0; k < 70000; ++k) {  // 2.6 MB: the writer's buffer fills several times
    many.push_back(Entry("tex/" + std::to_string(k), {{1, static_cast<std::uint32_t>(k), 7,
                                                       static_cast<std::uint32_t>(k * 3)}}));
  }
  const std::string longName(200 * 1024, '\x9c');  // goes out beside the buffer
  // The name with a zero byte is built with an explicit length of 9 (4 + 1 + 4), since a plain
  // literal would end at "zero". Field values of 0x80000000 and above would show up a conversion
  // that loses the top bit.
  const struct {
    const char* label;
    std::vector<TFixtureTexture> entries;
  } cases[] = {
      {"no entries", {}},
      {"odd names",
       {Entry(std::string("zero\0byte", 9), {{1, 10, 20, 30}}), Entry("", {{1, 0, 0, 0}}),
        Entry("\xff\xfe\x80 high bytes and spaces ", {{1, 5, 6, 7}}),
        Entry("../../etc/passwd", {{1, 1, 2, 3}}), Entry("\r\n\x1b[31m", {{1, 4, 5, 6}})}},
      {"several fragments and none",
       {Entry("three", {{1, 1, 2, 3}, {1, 4, 5, 6}, {1, 7, 8, 9}}), Entry("none", {}),
        Entry("two", {{1, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF}, {1, 0, 0, 0}})}},
      {"fields at their limits",
       {Entry("max", {{1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}}, 0xFFFF, 0xFFFF, 0xFFFF),
        Entry("zero", {{1, 0, 0, 0}}, 0, 0, 0), Entry("odd size", {{1, 9, 9, 9}}, 0x207, 5, 3)}},
      {"a long name among short ones",
       {Entry("before", {{1, 1, 1, 1}}), Entry(longName, {{1, 2, 2, 2}, {1, 3, 3, 3}}),
        Entry("after", {{1, 4, 4, 4}})}},
      {"many entries", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string bytes = Encode(c.entries);
    std::uint64_t size = 0;
    const std::string written = ReadAndWriteBack(dir, bytes, &size);
    // The sizes are compared on their own so that a failure shows two numbers. The contents go
    // through EXPECT_TRUE, which keeps a mismatch from printing megabytes of binary data.
    EXPECT_EQ(written.size(), bytes.size());
    EXPECT_TRUE(written == bytes) << "the bytes differ";
    EXPECT_EQ(size, bytes.size());
  }
}

// The reader stops after the last entry and takes a negative name length as an empty name: the
// size still says where the entries end, and the length comes back as 0.
TEST(WriteCatalogueTest, SizeIsWhereTheEntriesEndAndANegativeNameLengthComesBackAsZero) {
  TempDir dir;
  TFixtureTexture negative = Entry("", {{1, 1, 2, 3}});
  // Only the stored length changes. The name itself has no bytes, so the entry's next field still
  // follows the length directly, and the entry after it stays readable.
  negative.NameLength = -1;
  const std::string entries =
      Encode({Entry("a", {{1, 4, 5, 6}}), negative, Entry("b", {})});
  std::uint64_t size = 0;
  // The extra bytes are in the input only; neither the computed size nor the written file may
  // include them.
  const std::string written = ReadAndWriteBack(dir, entries + "bytes no reader reads", &size);
  EXPECT_EQ(size, entries.size());
  std::string expected = entries;
  // Offset 32 is the name length of the second entry: 4 bytes ahead of the entries, then entry "a"
  // with 4 for its name length, 1 for the name and 23 for the rest with its one fragment. The four
  // bytes of -1 there become zeros.
  expected.replace(4 + 4 + 1 + 10 + 13, 4, Le32(0));
  EXPECT_TRUE(written == expected);
}

TEST(WriteCatalogueTest, ADeviceThatTakesNothingIsAWriteError) {
  TempDir dir;
  std::vector<cache::TTexture> textures;
  cache::TNameStore names;
  cache::ReadCatalogue(dir.Write("in.rtc", Encode({Entry("a", {{1, 1, 1, 1}})})),
                       textures, names);
  base::TFile full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  // Without an open device the write would fail for a different reason, so the test stops here.
  ASSERT_TRUE(full.IsOpen());
  // The lambda makes no other call, so the error has to come out of WriteCatalogue itself. A
  // catalogue this small, left in a buffer to be flushed later, would fail the test.
  const RaisedError e = CaptureError([&] { cache::WriteCatalogue(full, textures); });
  EXPECT_EQ(e.ClassName, "EWriteError");
  EXPECT_EQ(e.Message, "Stream write error");
}

}  // namespace
