/*
 * Computes buffer sizes that cannot wrap, and advises huge pages for the aligned inside of a
 * range.
 */
#include "base/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "base/errors.h"

namespace base {

std::size_t ByteCount(std::uint64_t count, std::uint64_t size, std::uint64_t limit) {
  const std::uint64_t most = std::min<std::uint64_t>(limit, SIZE_MAX);
  // Divided rather than multiplied: the product itself may not fit 64 bits.
  if (size != 0 && count > most / size) throw EOutOfMemory();
  return static_cast<std::size_t>(count * size);
}

void PreferHugePages(const void* start, std::size_t bytes) noexcept {
  constexpr std::uintptr_t HugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(start);
  // Start rounds up, end rounds down: 1 MiB to 7 MiB gives 2 MiB to 6 MiB.
  const std::uintptr_t first = (begin + HugePage - 1) & ~(HugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(HugePage - 1);
  // Even 2 MiB or more may hold no whole page when unaligned.
  if (bytes < HugePage || last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // advice only
}

}  // namespace base
