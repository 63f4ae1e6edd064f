#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/file.h"

// What stands at an output path before it is replaced.
namespace output {

// The files a run reads (its data file and its catalogue), which no output may be: writing there
// would destroy what is being read.
class TFilesBeingRead {
 public:
  static constexpr std::size_t MaxInputs = 2;
  // Adds `file`'s identity; past MaxInputs it is not kept.
  void Add(const struct stat& file) noexcept;
  bool Holds(const struct stat& file) const noexcept;

 private:
  std::array<base::TFileId, MaxInputs> files_{};
  std::size_t count_ = 0;
};

enum class TTargetKind {
  Missing,     // nothing there: a new file
  Regular,     // a file that may be replaced
  Link,        // a symlink, replaced itself and its target spared
  Descriptor,  // a symlink whose text names an open descriptor (/dev/stdout, /proc/self/fd/1)
  Special,     // a device, FIFO or socket
  Refused,     // a directory, a file that may not be written, an input itself, or unreadable
};

struct TTarget {
  TTargetKind Kind = TTargetKind::Missing;
  struct stat Status {};  // of the path itself (not followed), for all but Missing and Refused
  int Descriptor = -1;    // for Descriptor: the one named
};

// The descriptor that `name` names, when it is exactly "/dev/stdout" (1), "/dev/stderr" (2),
// "/dev/fd/N" or "/proc/self/fd/N" (N in decimal, as procfs spells it); nothing for any other
// text, however it resolves (/proc/self/cwd/..., /dev/fd/../cwd/...).
std::optional<int> DescriptorNamed(std::string_view name);

// Looks at `name` in `folder` without following it, and for a symlink at what it leads to when
// that could be one of the inputs.
TTarget InspectTarget(int folder, const char* name, const TFilesBeingRead& inputs);

}  // namespace output
