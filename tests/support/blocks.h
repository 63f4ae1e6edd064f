#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cache/catalogue.h"
#include "support/bytes.h"

// The block formats' codes and blocks whose 16 texels are all alike, spelled once for the tests
// and the generators.
namespace testing_support {

using cache::FormatDXT1;
using cache::FormatDXT5;

constexpr std::size_t Dxt1BlockBytes = 8;
constexpr std::size_t Dxt5BlockBytes = 16;

// 8 for DXT1, 16 for DXT5 and any other code.
constexpr std::size_t BlockBytes(std::uint16_t format) {
  return format == FormatDXT1 ? Dxt1BlockBytes : Dxt5BlockBytes;
}

// A DXT1 block whose 16 texels all take `color` (RGB 565): colour 0 and index 0 everywhere.
inline std::string SolidDxt1(std::uint16_t color) {
  return Le16(color) + Le16(0) + std::string(4, '\0');
}

// The DXT5 form: alpha 0 is `alpha` and every texel takes alpha index 0 and colour `color`.
inline std::string SolidDxt5(std::uint8_t alpha, std::uint16_t color) {
  return Byte(alpha) + std::string(7, '\0') + SolidDxt1(color);
}

// 16 transparent black texels: DXT1 colours equal (both 0) select the three-colour table, whose
// index 3 is transparent black; DXT5 has alpha 0 everywhere over that colour block.
inline std::string TransparentBlock(std::uint16_t format) {
  const std::string dxt1 = std::string(4, '\0') + std::string(4, '\xFF');
  return format == FormatDXT1 ? dxt1 : std::string(8, '\0') + dxt1;
}

// `count` copies of `bytes`.
inline std::string Repeat(const std::string& bytes, std::size_t count) {
  std::string out;
  out.reserve(bytes.size() * count);
  for (std::size_t k = 0; k < count; ++k) out += bytes;
  return out;
}

}  // namespace testing_support
