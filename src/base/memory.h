#pragma once

#include <cstddef>
#include <cstdint>

namespace base {

// The bytes of `count` items of `size` bytes each, computed in 64 bits: EOutOfMemory when they
// exceed `limit`, by default what a size_t can count. Every picture size goes through it, so none
// wraps where size_t has 32 bits (a 32768 x 32768 raster would otherwise get 4 bytes).
std::size_t ByteCount(std::uint64_t count, std::uint64_t size, std::uint64_t limit = SIZE_MAX);

// Asks the kernel to back the whole 2 MiB pages inside [start, start + bytes) with huge pages
// when they are first touched: a large table filled front to back then costs a few hundred page
// faults instead of tens of thousands. Pages never touched stay unbacked; where the kernel
// offers no huge pages this does nothing.
void PreferHugePages(const void* start, std::size_t bytes) noexcept;

}  // namespace base
