#include "base/target.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace base {

TTarget InspectTarget(int folder, const char* name, const std::optional<TFileIdentity>& input) {
  TTarget target;
  struct stat& here = target.Status;
  if (::fstatat(folder, name, &here, AT_SYMLINK_NOFOLLOW) != 0) {
    target.Kind = errno == ENOENT ? TTargetKind::Missing : TTargetKind::Refused;
    return target;
  }
  if (S_ISDIR(here.st_mode)) {
    target.Kind = TTargetKind::Refused;
    return target;
  }
  // What a symlink leads to must be looked up; anything else is what it leads to.
  struct stat seen = here;
  if (input && (!S_ISLNK(here.st_mode) || ::fstatat(folder, name, &seen, 0) == 0) &&
      seen.st_dev == input->Device && seen.st_ino == input->Inode) {
    target.Kind = TTargetKind::Refused;  // writing here would destroy the data being read
    return target;
  }
  if (S_ISREG(here.st_mode)) {
    target.Kind = ::faccessat(folder, name, W_OK, AT_EACCESS) == 0 ? TTargetKind::Regular
                                                                   : TTargetKind::Refused;
  } else {
    target.Kind = S_ISLNK(here.st_mode) ? TTargetKind::Link : TTargetKind::Special;
  }
  return target;
}

}  // namespace base
