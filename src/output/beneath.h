#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"

// Resolving a path that comes from outside input beneath a folder it must not leave.
namespace output {

// An absolute path, a ".." step or a zero byte could lead out of the folder.
bool MayEscape(std::string_view path);

// The two ways to resolve beneath a folder: the kernel's openat2 with RESOLVE_BENEATH, or a walk
// that opens one folder at a time and follows symlinks itself. Both give the same verdict on
// every path; the walk is taken where openat2 is missing or refused (old kernels, seccomp
// policies that answer ENOSYS, EPERM or EINVAL).
enum class TResolver { Openat2, Walk };

// Makes every later resolution take the walk (tests; a kernel found without openat2).
void ForceWalk(bool walk) noexcept;
TResolver ActiveResolver() noexcept;

// For tests of the walk's guard against folders moved while it runs: called just before each
// ".." step, on the resolving thread.
void SetBeforeParentStep(void (*hook)()) noexcept;

// Folders that OpenFolderBeneath made, so that a failed export can take them away again. They
// form one chain: each was made inside the one before, the first inside Anchor.
struct TMadeFolders {
  static constexpr std::size_t MaxKept = 16;  // a deeper chain is left in place

  base::TFile Anchor;  // unopened: the root
  std::vector<std::string> Names;
  bool Overflow = false;

  // Removes the chain beneath `root`, deepest first, as long as each folder is empty.
  void RemoveEmpty(int root) noexcept;
};

// Opens the folder `dir`, a relative path without ".." steps, beneath `root` (a descriptor or
// AT_FDCWD). Symlinks on the way are followed while they lead to folders beneath `root`; an
// absolute one, one that climbs out, a dangling one or a loop refuses the path. With `create`,
// missing folders named by `dir` itself are made (mode 0777 less the umask); nothing is made
// through a symlink. Returns an unopened TFile with errno set when the folder cannot be had;
// `dir` empty or "." gives an unopened TFile with errno 0: the folder is `root` itself.
// `made`, when given, records what was made, also when the folder cannot be had in the end.
base::TFile OpenFolderBeneath(int root, std::string_view dir, bool create,
                              TMadeFolders* made = nullptr);

}  // namespace output
