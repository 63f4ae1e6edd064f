#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "cache/catalogue.h"
#include "output/original_record.h"

// The bytes of a data file that an update in place may write: past the original length, and
// named by no catalogue that a reader may read (the one in place, the backup, the one before the
// one in place).
namespace cache {

// The bytes every fragment of `textures` names, [Offset, Offset + 2 + PackedSize), appended to
// `into`.
void AddNamedRanges(const std::vector<TTexture>& textures, std::vector<output::TByteRange>& into);

// Where the last of `ranges` ends; 0 for none.
std::uint64_t EndOf(const std::vector<output::TByteRange>& ranges) noexcept;

// `ranges` sorted and merged: disjoint, in order, none empty.
std::vector<output::TByteRange> Merged(std::vector<output::TByteRange> ranges);

// `ranges` cut to what lies at or past `from`, merged.
std::vector<output::TByteRange> Past(std::uint64_t from, std::vector<output::TByteRange> ranges);

class TFreeSpace {
 public:
  TFreeSpace() = default;
  // What of [from, to) no range of `named` touches.
  static TFreeSpace Between(std::uint64_t from, std::uint64_t to,
                            std::vector<output::TByteRange> named);

  // The start of `length` bytes of free space, taken out of it: the smallest free run that holds
  // them, at its start; nothing when no run does.
  std::optional<std::uint64_t> Take(std::uint64_t length);

  // Where Take would put `length` bytes, without taking them.
  std::optional<std::uint64_t> Peek(std::uint64_t length) const;

  std::uint64_t Total() const noexcept { return total_; }

 private:
  std::multimap<std::uint64_t, std::uint64_t> bySize_;  // length -> offset
  std::uint64_t total_ = 0;
};

}  // namespace cache
