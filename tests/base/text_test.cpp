/*
 * Compares the decimal, hexadecimal and left-padding helpers with literal strings, first as
 * returned values in a table, then appended one after the other to a single line.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

TEST(TextTest, NumbersAndPadding) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // clang-format off
  const struct {
    std::string Got, Want;
  } cases[] = {
      {base::Decimal(0), "0"},
      {base::Decimal(-7), "-7"},
      {base::Decimal(kMax), "9223372036854775807"},
      {base::Decimal(kMin), "-9223372036854775808"},
      {base::Hex(0), "0"},
      {base::Hex(0x205, 8), "00000205"},
      {base::Hex(0x123456789, 4), "123456789"},
      {base::Hex(~std::uint64_t{0}), "FFFFFFFFFFFFFFFF"},
      {base::Hex(0xAB, 16), "00000000000000AB"},
      {base::Hex(0xAB, 20), "00000000000000AB"},  // 16 digits hold any value
      {base::PadLeft("78", 4), "  78"},
      {base::PadLeft("12345", 4), "12345"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(c.Got, c.Want);
  std::string line = "x=";
  base::AppendDecimal(line, -12);
  // Width 6 pads BEEF with two zeros to 00BEEF, which lands directly behind the -12 already there,
  // since appending puts no separator between the two.
  base::AppendHex(line, 0xBEEF, 6);
  EXPECT_EQ(line, "x=-1200BEEF");
}

}  // namespace
