#pragma once

#include <sys/stat.h>
#include <sys/types.h>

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
// policies that answer ENOSYS, EPERM or EINVAL), and for a path where openat2 keeps answering
// EAGAIN (a rename anywhere on the machine while it took a ".." step).
enum class TResolver { Openat2, Walk };

// Makes every later resolution take the walk (tests; a kernel found without openat2).
void ForceWalk(bool walk) noexcept;
TResolver ActiveResolver() noexcept;

// For tests of the walk's guard against folders moved while it runs: called just before each
// ".." step, on the resolving thread.
void SetBeforeParentStep(void (*hook)()) noexcept;

// For tests of a busy openat2: called before each openat2 call, on the resolving thread; when it
// returns true, that call answers EAGAIN without reaching the kernel.
void SetOpenat2Busy(bool (*busy)()) noexcept;

// Folders that OpenFolderBeneath made, so that a failed export can take them away again. They
// form one chain, however long: each was made inside the one before, the first inside the anchor.
// While a chain holds them they are provisional: work ahead of its turn puts nothing into a
// provisional folder (see TFolderChangeBlock), so nothing but the export they were made for keeps
// them from going again.
class TMadeFolders {
 public:
  TMadeFolders() = default;
  TMadeFolders(TMadeFolders&& other) noexcept;
  TMadeFolders& operator=(TMadeFolders&& other) noexcept;
  ~TMadeFolders() { Keep(); }

  bool Empty() const noexcept { return names_.empty(); }

  // Makes the folder `name` in `here` (the root or a folder beneath it) and records it as the next
  // of the chain, or the first. Returns false with errno when it cannot be made; a folder already
  // there is someone else's, and the chain is kept as it is and forgotten.
  bool MakeIn(int here, int root, const std::string& name) noexcept;

  // Removes the chain beneath `root`, deepest first, as long as each folder is empty and still
  // the one that was made; then holds nothing.
  void RemoveEmpty(int root) noexcept;
  // The folders stay (they hold the export's file now) and are provisional no more; holds
  // nothing.
  void Keep() noexcept;

 private:
  void ForgetLocked() noexcept;  // Keep() with the lock on the provisional folders held

  base::TFile anchor_;  // unopened: the root
  std::vector<std::string> names_;
  std::vector<base::TFileId> ids_;
};

// Whether `folder` is provisional: made by an export in progress that may take it away again. For
// a caller that holds a TFolderChangeBlock.
bool IsProvisional(int folder);

// While one lives, no folder is made by OpenFolderBeneath and none taken away: held by work ahead
// of its turn from the resolution of its folder to the creation of its temporary file. Many may
// live at once.
class TFolderChangeBlock {
 public:
  TFolderChangeBlock();
  ~TFolderChangeBlock();
  TFolderChangeBlock(const TFolderChangeBlock&) = delete;
  TFolderChangeBlock& operator=(const TFolderChangeBlock&) = delete;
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

// What OpenFileBeneath found at a path.
struct TFileBeneath {
  enum class TKind {
    Missing,  // nothing there, or a name that leaves the folder (or may): nothing to read
    Regular,  // a regular file, open for reading
    Special,  // a folder, FIFO, device or socket: never opened, so an open never blocks
    Failed,   // the file, or a folder on the way, could not be looked at or opened: Error says why
  };
  TKind Kind = TKind::Missing;
  base::TFile File;       // Regular
  struct stat Status {};  // Regular: the open file's
  int Error = 0;          // Failed: the errno of the open or the look
  // Regular and Special: what stands at the path itself, a symlink there not followed: the file,
  // its count of hard links, and the folder that holds it under the path's last step.
  base::TFileId Entry;
  nlink_t EntryLinks = 0;
  base::TFileId EntryFolder;
};

// Opens the file at `path` beneath `root` (a descriptor or AT_FDCWD) for reading, by the rules of
// the export's outputs: an absolute path, a ".." step or a zero byte reads nothing; the folders
// on the way are resolved by OpenFolderBeneath (either resolver); a symlink at the last step is
// followed only while it leads to a relative name without ".." steps, as many times as the
// kernel follows links.
// Only a name that is not there (ENOENT on the way or at the leaf, a file where a folder should
// be, a name too long to be), one that leads out or may, a dangling symlink or a loop of them
// reads nothing; any other failure to look or to open (a folder on the way that cannot be
// searched, EACCES; descriptors or memory run out; EIO) is Failed, with its errno.
// Whatever takes the name's place between the look and the open is met as it is: a symlink reads
// nothing, anything but a regular file is Special.
TFileBeneath OpenFileBeneath(int root, std::string_view path);

}  // namespace output
