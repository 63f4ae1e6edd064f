#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"

// Fixture bytes spelled in code: Le32(1) + Name("abc") + Le16(0x205) ...
namespace testing_support {

inline std::string Byte(std::uint8_t v) { return std::string(1, static_cast<char>(v)); }

inline std::string Le16(std::uint16_t v) {
  std::string out;
  base::AppendLe16(out, v);
  return out;
}

inline std::string Le32(std::uint32_t v) {
  std::string out;
  base::AppendLe32(out, v);
  return out;
}

// A length-prefixed name as the catalogue stores it.
inline std::string Name(const std::string& name) {
  return Le32(static_cast<std::uint32_t>(name.size())) + name;
}

}  // namespace testing_support
