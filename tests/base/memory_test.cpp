#include "base/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/capture_error.h"

namespace {

using testing_support::CaptureError;

// Sizes are counted in 64 bits and refused past the limit, by default what a size_t holds; a
// limit of 2^32 - 1 stands for a 32-bit size_t, where the products below would wrap.
TEST(ByteCountTest, CountsIn64BitsAndRefusesWhatTheLimitCannotHold) {
  constexpr std::uint64_t Max32 = 0xFFFFFFFFu;
  const struct {
    const char* label;
    std::uint64_t Count, Size, Limit;
    std::uint64_t Want;  // 0 with Refused
    bool Refused;
  } cases[] = {
      {"the largest raster", 65535ull * 65535 + 1, 4, SIZE_MAX, (65535ull * 65535 + 1) * 4, false},
      {"no items", 0, 4, 0, 0, false},
      {"items of no size", SIZE_MAX, 0, 0, 0, false},
      {"exactly at a 32-bit limit", Max32 / 4, 4, Max32, Max32 / 4 * 4, false},
      {"a byte past a 32-bit limit", Max32 / 4 + 1, 4, Max32, 0, true},
      {"32768 x 32768 pixels and one under a 32-bit limit", 32768ull * 32768 + 1, 4, Max32, 0,
       true},
      {"the largest raster under a 32-bit limit", 65535ull * 65535 + 1, 4, Max32, 0, true},
      {"a product past 64 bits", 1ull << 62, 8, SIZE_MAX, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::size_t got = 0;
    const auto e = CaptureError([&] { got = base::ByteCount(c.Count, c.Size, c.Limit); });
    EXPECT_EQ(e.ClassName, c.Refused ? "EOutOfMemory" : "");
    if (!c.Refused) {
      EXPECT_EQ(got, c.Want);
    }
  }
}

}  // namespace
