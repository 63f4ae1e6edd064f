#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

// What stands at an output path before it is replaced.
namespace output {

// A file by identity: the file being read, which no output may be.
struct TFileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
};

enum class TTargetKind {
  Missing,     // nothing there: a new file
  Regular,     // a file that may be replaced
  Link,        // a symlink, replaced itself and its target spared
  Descriptor,  // a symlink that names an open descriptor (/dev/stdout, /proc/self/fd/1)
  Special,     // a device, FIFO or socket
  Refused,     // a directory, a file that may not be written, the input itself, or unreadable
};

struct TTarget {
  TTargetKind Kind = TTargetKind::Missing;
  struct stat Status {};  // of the path itself (not followed), for all but Missing and Refused
};

// Looks at `name` in `folder` without following it, and for a symlink at what it leads to when
// that could be the input.
TTarget InspectTarget(int folder, const char* name, const std::optional<TFileIdentity>& input);

}  // namespace output
