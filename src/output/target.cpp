#include "output/target.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <string_view>

namespace output {
namespace {

bool StartsWith(std::string_view text, std::string_view head) {
  return text.compare(0, head.size(), head) == 0;
}

// A descriptor number as procfs spells it: digits without a leading zero, within an int.
std::optional<int> DescriptorNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  long long value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::optional<int> DescriptorNamed(std::string_view name) {
  if (name == "/dev/stdout") return 1;
  if (name == "/dev/stderr") return 2;
  for (const std::string_view folder : {"/dev/fd/", "/proc/self/fd/"}) {
    if (StartsWith(name, folder)) return DescriptorNumber(name.substr(folder.size()));
  }
  return std::nullopt;
}

void TFilesBeingRead::Add(const struct stat& file) noexcept {
  if (count_ < MaxInputs) files_[count_++] = base::IdOf(file);
}

bool TFilesBeingRead::Holds(const struct stat& file) const noexcept {
  for (std::size_t k = 0; k < count_; ++k) {
    if (base::IdOf(file) == files_[k]) return true;
  }
  return false;
}

TTarget InspectTarget(int folder, const char* name, const TFilesBeingRead& inputs) {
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
    // Only the link's own text counts: a link to a link, or a path through /proc/self/cwd, is a
    // link like any other.
    char text[PATH_MAX];
    const ssize_t n = ::readlinkat(folder, name, text, sizeof text);
    const std::optional<int> named =
        n > 0 && n < static_cast<ssize_t>(sizeof text)
            ? DescriptorNamed(std::string_view(text, static_cast<std::size_t>(n)))
            : std::nullopt;
    target.Kind = named ? TTargetKind::Descriptor : TTargetKind::Link;
    target.Descriptor = named.value_or(-1);
  } else {
    target.Kind = TTargetKind::Special;
  }
  return target;
}

}  // namespace output
