#pragma once

#include <cstdint>
#include <string>

// Little-endian fields are built from bytes with shifts, so the host's byte order never matters.
namespace base {

inline std::uint16_t GetLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t GetLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The same fields appended to a byte string, for the writers of test and sample files.
inline void AppendLe16(std::string& out, std::uint16_t v) {
  std::uint8_t bytes[2];
  PutLe16(bytes, v);
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

inline void AppendLe32(std::string& out, std::uint32_t v) {
  std::uint8_t bytes[4];
  PutLe32(bytes, v);
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace base
