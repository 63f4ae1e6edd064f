/*
 * Checks that base::DeflateCompressor hands a thread the same compressor for a repeated level, one
 * that compresses at the new level after a change, and a different one to another thread, with
 * freshly allocated libdeflate compressors giving the expected bytes.
 */
#include "base/deflate_compressor.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Repetitive text with some variety, so that levels 1 and 12 give different bytes.
std::vector<std::uint8_t> Sample() {
  std::vector<std::uint8_t> bytes;
  std::uint32_t state = 1;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1664525u + 1013904223u;
    // The top four bits pick the letter, as the low bits of such a generator repeat after short
    // periods: the first state, 1015568748, gives 3, so 'd'.
    bytes.push_back(static_cast<std::uint8_t>('a' + (state >> 28) % 6));
  }
  return bytes;
}

std::vector<std::uint8_t> Deflated(libdeflate_compressor* compressor,
                                   const std::vector<std::uint8_t>& input) {
  // The bound covers the worst case, so the call cannot return 0 for lack of room.
  std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(compressor, input.size()));
  out.resize(
      libdeflate_deflate_compress(compressor, input.data(), input.size(), out.data(), out.size()));
  return out;
}

std::vector<std::uint8_t> DeflatedFresh(int level, const std::vector<std::uint8_t>& input) {
  libdeflate_compressor* fresh = libdeflate_alloc_compressor(level);
  std::vector<std::uint8_t> out = Deflated(fresh, input);
  libdeflate_free_compressor(fresh);
  return out;
}

TEST(DeflateCompressorTest, IsKeptForTheThreadAndReplacedForAnotherLevel) {
  const std::vector<std::uint8_t> input = Sample();
  // Were these equal, the comparisons below could not tell which level compressed.
  ASSERT_NE(DeflatedFresh(1, input), DeflatedFresh(12, input));
  libdeflate_compressor* first = base::DeflateCompressor(1);
  EXPECT_EQ(base::DeflateCompressor(1), first);
  EXPECT_EQ(Deflated(first, input), DeflatedFresh(1, input));
  EXPECT_EQ(Deflated(base::DeflateCompressor(12), input), DeflatedFresh(12, input));
  // Bytes are compared, not pointers, since a new allocation may reuse a freed address.
  EXPECT_EQ(Deflated(base::DeflateCompressor(1), input), DeflatedFresh(1, input));
}

// A compressor is not safe to share: threads that compress at once each have their own.
TEST(DeflateCompressorTest, TwoThreadsHaveTwoCompressors) {
  libdeflate_compressor* here = base::DeflateCompressor(1);
  libdeflate_compressor* there = nullptr;
  std::thread other([&] { there = base::DeflateCompressor(1); });
  // Joining first makes the read of `there` free of a race.
  other.join();
  EXPECT_NE(there, nullptr);
  EXPECT_NE(there, here);
}

}  // namespace
