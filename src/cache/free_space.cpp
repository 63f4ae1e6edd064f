/*
 * Turns the fragments of catalogues into byte ranges, sorts and joins those, and keeps the gaps
 * between them as free runs keyed by length. Between builds the runs through Past and Merged; Take
 * then hands them out by best fit, and nothing here gives a run back.
 */
#include "cache/free_space.h"

#include <algorithm>

#include "base/memory.h"

namespace cache {

void AddNamedRanges(const std::vector<TTexture>& textures, std::vector<output::TByteRange>& into) {
  for (const TTexture& texture : textures) {
    for (const TFragment& f : texture.Fragments) {
      // Widened before the addition, so a PackedSize near the 32-bit limit does not wrap.
      base::SizeTo([&] { into.push_back({f.Offset, std::uint64_t{f.PackedSize} + 2}); });
    }
  }
}

std::uint64_t EndOf(const std::vector<output::TByteRange>& ranges) noexcept {
  std::uint64_t end = 0;
  for (const output::TByteRange& r : ranges) end = std::max(end, r.End());
  return end;
}

std::vector<output::TByteRange> Merged(std::vector<output::TByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const output::TByteRange& a, const output::TByteRange& b) {
              return a.Offset < b.Offset;
            });
  std::vector<output::TByteRange> merged;
  for (const output::TByteRange& r : ranges) {
    if (r.Length == 0) continue;
    // Ranges that only touch are joined too: [0, 10) and [10, 15) become [0, 15).
    if (!merged.empty() && r.Offset <= merged.back().End()) {
      // The larger end counts, since a range may lie wholly inside the one before it.
      merged.back().Length = std::max(merged.back().End(), r.End()) - merged.back().Offset;
    } else {
      base::SizeTo([&] { merged.push_back(r); });
    }
  }
  return merged;
}

std::vector<output::TByteRange> Past(std::uint64_t from, std::vector<output::TByteRange> ranges) {
  for (output::TByteRange& r : ranges) {
    if (r.End() <= from) {
      // An emptied range is dropped by Merged.
      r.Length = 0;
    } else if (r.Offset < from) {
      // The length comes first: End() would shift once Offset moves.
      r.Length = r.End() - from;
      r.Offset = from;
    }
  }
  return Merged(std::move(ranges));
}

TFreeSpace TFreeSpace::Between(std::uint64_t from, std::uint64_t to,
                               std::vector<output::TByteRange> named) {
  TFreeSpace space;
  std::uint64_t at = from;
  const auto add = [&](std::uint64_t end) {
    if (end <= at) return;
    base::SizeTo([&] { space.bySize_.emplace(end - at, at); });
    space.total_ += end - at;
  };
  // From 100 to 200 with [90, 120) and [150, 160) named, the runs are 30 bytes at 120 and 40 at
  // 160.
  for (const output::TByteRange& r : Past(from, std::move(named))) {
    if (r.Offset >= to) break;
    add(r.Offset);
    at = std::max(at, r.End());
  }
  add(to);
  return space;
}

std::optional<std::uint64_t> TFreeSpace::Peek(std::uint64_t length) const {
  const auto best = bySize_.lower_bound(length);
  // Without the check for 0, lower_bound would offer the smallest run.
  if (length == 0 || best == bySize_.end()) return std::nullopt;
  return best->second;
}

std::optional<std::uint64_t> TFreeSpace::Take(std::uint64_t length) {
  if (length == 0) return std::nullopt;
  const auto best = bySize_.lower_bound(length);
  if (best == bySize_.end()) return std::nullopt;
  // Both values are copied out because erase invalidates the iterator.
  const std::uint64_t size = best->first;
  const std::uint64_t offset = best->second;
  bySize_.erase(best);
  total_ -= length;
  // Taking 10 bytes from a run of 30 at 120 returns 120 and leaves 20 at 130.
  if (size > length) base::SizeTo([&] { bySize_.emplace(size - length, offset + length); });
  return offset;
}

}  // namespace cache
