#include "output/target.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/file.h"

namespace output {
namespace {

constexpr long ProcMagic = 0x9FA0;  // procfs, whose fd links are the descriptors themselves

bool StartsWith(std::string_view text, std::string_view head) {
  return text.compare(0, head.size(), head) == 0;
}

// Whether the symlink `name` in `folder` leads, link by link, to a descriptor's own link in
// procfs: what /dev/stdout and /dev/fd/N name.
bool NamesADescriptor(int folder, const char* name) {
  base::TFile hop;  // the folder of the current link; unopened: `folder`
  std::string current = name;
  for (int links = 0; links < 40; ++links) {
    const int here = hop.IsOpen() ? hop.Fd() : folder;
    struct statfs fs;
    if (::fstatfs(here, &fs) == 0 && fs.f_type == ProcMagic) return true;
    char text[PATH_MAX];
    const ssize_t n = ::readlinkat(here, current.c_str(), text, sizeof text - 1);
    if (n <= 0) return false;
    const std::string_view target(text, static_cast<std::size_t>(n));
    if (StartsWith(target, "/proc/") || StartsWith(target, "/dev/fd/")) return true;
    const std::size_t slash = target.rfind('/');
    const std::string dir(slash == std::string_view::npos ? "." : target.substr(0, slash + 1));
    current = std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
    hop = base::TFile(::openat(here, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!hop.IsOpen()) return false;
  }
  return false;
}

}  // namespace

void TInputs::Add(const struct stat& file) noexcept {
  if (count_ < MaxInputs) files_[count_++] = {file.st_dev, file.st_ino};
}

bool TInputs::Holds(const struct stat& file) const noexcept {
  for (std::size_t k = 0; k < count_; ++k) {
    if (file.st_dev == files_[k].Device && file.st_ino == files_[k].Inode) return true;
  }
  return false;
}

TTarget InspectTarget(int folder, const char* name, const TInputs& inputs) {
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
  if ((!S_ISLNK(here.st_mode) || ::fstatat(folder, name, &seen, 0) == 0) && inputs.Holds(seen)) {
    target.Kind = TTargetKind::Refused;  // writing here would destroy the data being read
    return target;
  }
  if (S_ISREG(here.st_mode)) {
    target.Kind = ::faccessat(folder, name, W_OK, AT_EACCESS) == 0 ? TTargetKind::Regular
                                                                   : TTargetKind::Refused;
  } else if (S_ISLNK(here.st_mode)) {
    target.Kind = NamesADescriptor(folder, name) ? TTargetKind::Descriptor : TTargetKind::Link;
  } else {
    target.Kind = TTargetKind::Special;
  }
  return target;
}

}  // namespace output
