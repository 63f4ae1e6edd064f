/*
 * Writes integers as decimal or hexadecimal text, measures one UTF-8 sequence and pads text with
 * blanks. Both number writers fill a local buffer from its end towards its front, because division
 * yields the lowest digit first, and then append the used part; Decimal and Hex wrap them for
 * callers that want a new string.
 */
#include "base/text.h"

namespace base {

void AppendDecimal(std::string& out, std::int64_t value) {
  // Work in unsigned so the most negative value needs no special case.
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // The longest result takes 20 characters: a sign and the 19 digits of 9223372036854775808.
  char digits[24];
  char* end = digits + sizeof digits;
  char* at = end;
  do {
    *--at = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--at = '-';
  out.append(at, static_cast<std::size_t>(end - at));  // one append: listings make millions
}

void AppendHex(std::string& out, std::uint64_t value, int minDigits) {
  static const char kDigits[] = "0123456789ABCDEF";
  // A 64-bit value needs at most 16 digits, and the padding loop stops at the front of the buffer.
  // 0x1F with minDigits 4 becomes 001F.
  char digits[16];
  char* end = digits + sizeof digits;
  char* at = end;
  do {
    *--at = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (at > digits && end - at < minDigits) *--at = '0';
  out.append(at, static_cast<std::size_t>(end - at));
}

std::string Decimal(std::int64_t value) {
  std::string out;
  AppendDecimal(out, value);
  return out;
}

std::string Hex(std::uint64_t value, int minDigits) {
  std::string out;
  AppendHex(out, value, minDigits);
  return out;
}

std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t k) -> unsigned {
    // Past the end reads as 0, which no range below accepts, so a cut sequence fails without a
    // length check of its own.
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0;
  };
  const unsigned lead = byte(0);
  // The range of the second byte is what rules out overlong forms, surrogates and code points
  // past U+10FFFF.
  unsigned low = 0x80;
  unsigned high = 0xBF;
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return length;
}

std::string PadLeft(const std::string& text, std::size_t width) {
  if (text.size() >= width) return text;
  return std::string(width - text.size(), ' ') + text;
}

}  // namespace base
