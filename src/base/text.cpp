#include "base/text.h"

namespace base {

void AppendDecimal(std::string& out, std::int64_t value) {
  // Work in unsigned so the most negative value needs no special case.
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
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

std::string PadLeft(const std::string& text, std::size_t width) {
  if (text.size() >= width) return text;
  return std::string(width - text.size(), ' ') + text;
}

}  // namespace base
