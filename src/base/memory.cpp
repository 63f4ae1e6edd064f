#include "base/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace base {

void PreferHugePages(const void* start, std::size_t bytes) noexcept {
  constexpr std::uintptr_t HugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t first = (begin + HugePage - 1) & ~(HugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(HugePage - 1);
  if (bytes < HugePage || last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // advice only
}

}  // namespace base
