#pragma once

#include <cstddef>

namespace base {

// Asks the kernel to back the whole 2 MiB pages inside [start, start + bytes) with huge pages
// when they are first touched: a large table filled front to back then costs a few hundred page
// faults instead of tens of thousands. Pages never touched stay unbacked; where the kernel
// offers no huge pages this does nothing.
void PreferHugePages(const void* start, std::size_t bytes) noexcept;

}  // namespace base
