#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Number forms of the messages and console lines, built without printf so byte strings around them
// may hold any byte.
namespace base {

// Plain decimal, "-" for negatives.
std::string Decimal(std::int64_t value);

// Uppercase hexadecimal, zero-padded to `minDigits` digits, which counts up to 16 (a 64-bit
// value's width) and no further.
std::string Hex(std::uint64_t value, int minDigits = 1);

// The same, appended to `out` (no temporary strings on hot paths).
void AppendDecimal(std::string& out, std::int64_t value);
void AppendHex(std::string& out, std::uint64_t value, int minDigits = 1);

// The length of the valid UTF-8 sequence of two to four bytes at the start of `text`, or 0 where
// none starts there (an ASCII byte, overlong forms, surrogates, code points past U+10FFFF, a cut
// sequence).
std::size_t Utf8SequenceLength(std::string_view text);

// Whether the valid UTF-8 sequence of `length` bytes at the start of `text` is a C1 control,
// U+0080 to U+009F (C2 80 to C2 9F), which terminals obey as they obey bytes below 0x20.
inline bool IsC1Control(std::string_view text, std::size_t length) {
  return length == 2 && static_cast<unsigned char>(text[0]) == 0xC2 &&
         static_cast<unsigned char>(text[1]) < 0xA0;
}

// `text` preceded by blanks up to `width` characters.
std::string PadLeft(const std::string& text, std::size_t width);

}  // namespace base
