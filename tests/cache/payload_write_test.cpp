/*
 * Checks the payload built to replace an old one in the data file. BuildPayload gets the new top
 * level and the old payload, and its result is the new top level followed by whatever the old
 * payload held past that length. The stream is verified twice, by fetching it from the middle of a
 * file and by inflating it with zlib. A second test covers input that needs no new stream.
 */
#include "cache/payload_write.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "cache/payload.h"
#include "support/temp_dir.h"
#include "support/update_scene.h"

namespace {

using testing_support::RandomBytes;
using testing_support::TempDir;

cache::TNewPayload Build(const std::string& top, const std::string& old) {
  return cache::BuildPayload(reinterpret_cast<const std::uint8_t*>(top.data()), top.size(),
                             reinterpret_cast<const std::uint8_t*>(old.data()), old.size());
}

std::string Bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A new payload is a complete zlib stream: the tool's own fetch reads it back exactly, and zlib,
// which checks the Adler-32 that PackedSize covers, inflates it to the same bytes.
TEST(BuildPayloadTest, ReadsBackThroughTheFetchWithTheBytesPastTheTopLevelKept) {
  const struct {
    const char* label;
    std::string top;
    std::string old;
    // Old bytes past the length of the top level: 104 - 64 = 40, or 0 when the old payload is the
    // shorter one.
    std::size_t kept;
  } cases[] = {
      {"top level only", RandomBytes(32, 1), RandomBytes(32, 2), 0},
      {"mip levels past the top level", RandomBytes(64, 3), RandomBytes(64 + 40, 4), 40},
      {"an old payload shorter than the top level", RandomBytes(64, 5), RandomBytes(8, 6), 0},
      {"a large payload that hardly compresses", RandomBytes(1 << 20, 7),
       RandomBytes((1 << 20) + 4096, 8), 4096},
      {"a payload that compresses well", std::string(1 << 16, '\0'), std::string(1 << 16, 'x'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const cache::TNewPayload payload = Build(c.top, c.old);
    ASSERT_TRUE(payload.Changed);
    EXPECT_EQ(payload.KeptBytes, c.kept);
    // The smaller size is used because substr throws when its start lies past the end. For an old
    // payload of 8 bytes and a top level of 64 it starts at 8 and adds nothing.
    const std::string expected = c.top + c.old.substr(std::min(c.top.size(), c.old.size()));
    EXPECT_EQ(payload.UnpackedSize, expected.size());
    const std::string stream = Bytes(payload.Stream);
    // Two bytes of header and four of Adler-32 are the least a zlib stream carries around its
    // deflate data.
    ASSERT_GE(stream.size(), 6u);
    EXPECT_EQ(stream.substr(0, 2), "\x78\x9C");

    TempDir dir;
    const std::string data = dir.Write("data.rtc", "some bytes before" + stream + "and after");
    // 17 is the length of "some bytes before"; the packed size leaves out the two header bytes but
    // includes the Adler-32.
    const cache::PayloadFetch fetch = cache::FetchPayload(
        data, 17, static_cast<std::uint32_t>(stream.size() - 2), payload.UnpackedSize);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(fetch.Payload.Data()),
                            fetch.Payload.Size()) == expected);

    std::string inflated(expected.size(), '\0');
    uLongf size = static_cast<uLongf>(inflated.size());
    // Goes in as the bytes available and comes back as the bytes consumed, which shows whether
    // anything follows the stream.
    uLong used = static_cast<uLong>(stream.size());
    ASSERT_EQ(uncompress2(reinterpret_cast<Bytef*>(inflated.data()), &size,
                          reinterpret_cast<const Bytef*>(stream.data()), &used),
              Z_OK);
    EXPECT_EQ(used, stream.size()) << "the stream ends with its Adler-32, and nothing after it";
    EXPECT_TRUE(inflated == expected);
  }
}

// A top level equal to the start of the old payload changes nothing, since the rest would be kept
// anyway; an empty one fits that rule too. One flipped bit, or one byte more than the old 104,
// makes a change.
TEST(BuildPayloadTest, BlocksEqualToTheOldPayloadsAreUnchanged) {
  const std::string old = RandomBytes(64 + 40, 9);
  const struct {
    const char* label;
    std::string top;
    bool changed;
  } cases[] = {
      {"the same top level", old.substr(0, 64), false},
      {"the whole old payload", old, false},
      {"no top level at all", "", false},
      {"one byte different", old.substr(0, 63) + static_cast<char>(old[63] ^ 1), true},
      {"longer than the old payload", old + "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const cache::TNewPayload payload = Build(c.top, old);
    EXPECT_EQ(payload.Changed, c.changed);
    // The stream is filled only for a change, so a caller has to look at Changed before using it.
    EXPECT_EQ(payload.Stream.empty(), !c.changed);
  }
}

}  // namespace
