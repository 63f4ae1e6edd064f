#pragma once

#include <string>
#include <string_view>

#include "base/file.h"
#include "output/interrupts.h"

namespace output {

// What the name of every temporary file begins with, the process id and a counter after it.
inline constexpr std::string_view TemporaryPrefix = ".morvextexture-";

// A new file under a unique hidden name (".morvextexture-<pid>-<n>.tmp") in a folder, removed
// again unless it is renamed over its target; registered, so an interrupt removes it too.
// The folder's descriptor is borrowed: it must outlive the temporary file.
class TTempFile {
 public:
  TTempFile() = default;
  // Creates the file in `folder` (a descriptor or AT_FDCWD) with mode 0666 less the umask (or what
  // a default ACL of the folder gives). Returns an unopened TTempFile when no clean-up slot is
  // free (errno EMFILE) or the creation fails (errno tells why): a file an interrupt could leave
  // behind is never made.
  static TTempFile Create(int folder);

  TTempFile(TTempFile&& other) noexcept;
  TTempFile& operator=(TTempFile&& other) noexcept;
  ~TTempFile() { Discard(); }

  bool IsOpen() const noexcept { return file_.IsOpen(); }
  base::TFile& File() noexcept { return file_; }
  const std::string& Name() const noexcept { return name_; }

  // Renames the file over `target` in the same folder; on failure returns false with errno set,
  // and the file stays for Discard.
  bool RenameOver(const std::string& target);

  // The same, only where nothing stands at `target`: EEXIST otherwise, EINVAL (or ENOSYS) where
  // the file system (or the kernel) cannot rename on that condition.
  bool RenameToMissing(const std::string& target);

  // Makes every later RenameToMissing fail with EINVAL without trying, as on a file system that
  // cannot rename on that condition (tests).
  static void ForceNoConditionalRename(bool force) noexcept;

  // Closes and removes the file, if any.
  void Discard() noexcept;

 private:
  bool Rename(const std::string& target, unsigned flags);

  int folder_ = -1;
  std::string name_;  // empty once renamed or removed
  TCleanupSlot slot_;
  base::TFile file_;
};

}  // namespace output
