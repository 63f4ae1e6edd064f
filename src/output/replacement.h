#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/file.h"
#include "output/beneath.h"
#include "output/target.h"
#include "output/temp_file.h"

namespace output {

// Where a replacement may write: anywhere the path leads, or only beneath a root folder (for
// names that come from outside input), creating the folders on the way.
enum class TPathPolicy { AsGiven, Beneath };

// Why a replacement was not made.
enum class TRefusal {
  None,
  Unsafe,          // absolute, a ".." step, a zero byte, or out of the root through a symlink
  NoFolder,        // the folder is missing (ahead of its turn: not made yet) or cannot be opened
  NotReplaceable,  // a directory, a file that may not be written, the input itself, no name
  Special,         // a device, FIFO or socket (only an export by name writes there, in place)
  NoTemporary,     // the temporary file could not be made
  Unwritten,       // ahead of its turn: the temporary file could not be written or closed
  Exists,          // something stands at the path, which is to be kept (TExisting::Keep)
};

// What a replacement does with what stands at its path already: replace it, or keep it and
// write only where nothing stands (then the commit renames only onto a missing name).
enum class TExisting { Replace, Keep };

struct TPrepared;

// Writes a file so that its path only ever holds the old content or the complete new one: the
// bytes go to a new temporary file beside the target, which Commit() renames over it. Without
// Commit() the destructor removes the temporary file; an interrupt removes it too, once
// InstallInterruptCleanup() has run. A replaced file's permission bits are kept, and its owner
// and group where the process may set them.
class TReplacement {
 public:
  // In turn. Raises EFOpenError quoting `path` for every refusal. With AsGiven a device or FIFO
  // at the path is written in place; with Beneath (relative to `root`, a descriptor or AT_FDCWD)
  // missing folders are made and a device, FIFO or socket is refused.
  // Refuses every file of `inputs` as the target. With TExisting::Keep anything at the path
  // raises EFOpenError with SystemError() EEXIST, and so does the commit where something came to
  // stand there since.
  static TReplacement Begin(const std::string& path, const TFilesBeingRead& inputs,
                            TPathPolicy policy, int root = AT_FDCWD,
                            TExisting existing = TExisting::Replace);

  // Ahead of its turn, beneath `root`: changes nothing that others can see (no folder is made,
  // nothing is written in place) and gives up, with the reason, wherever Begin would make a
  // folder, write in place or fail. With `freshRoot` (nothing stood beneath `root` when the
  // caller's run began, so whatever stands at the path now was put there since) the path itself
  // is not looked at: it counts as missing, and the commit checks that it still is. With
  // TExisting::Keep anything at the path gives up with Exists.
  static TPrepared Prepare(const std::string& path, const TFilesBeingRead& inputs, int root,
                           bool freshRoot = false, TExisting existing = TExisting::Replace);

  TReplacement(TReplacement&& other) noexcept = default;
  TReplacement& operator=(TReplacement&& other) noexcept;
  // Without a commit: removes the temporary file, then the folders made for it, if still empty.
  ~TReplacement() { Abandon(); }

  base::TFile& File() noexcept { return direct_ ? file_ : temp_.File(); }

  // Closes the file written; a delayed write error raises EWriteError.
  void Finish() { File().Close(); }

  // For a prepared replacement, just before its commit: whether the folder and what stands at the
  // path are still what Prepare saw, so committing gives what Begin would give now. Where Prepare
  // saw nothing at the path, the commit makes sure that nothing came to stand there.
  bool StillValid() const;

  // Finishes the file and renames it over the path (EFOpenError when that fails). A prepared
  // replacement of a missing target renames only while nothing stands there (EFOpenError
  // otherwise): in one step where the file system can, else after a look.
  void Commit();

  // A prepared replacement holds on to the regular file it is to replace, so that the rename only
  // unlinks it: freeing its pages and blocks (for a large file the slowest part of the rename)
  // happens where the handle returned here is closed. Empty for anything else.
  base::TFile TakeReplaced() noexcept { return std::move(replaced_); }

 private:
  TReplacement() = default;
  // When a replacement is resolved: in turn (Begin), where missing folders are made and a path
  // given as is may be written in place, or ahead of its turn (Prepare), where neither happens.
  enum class TTurn { InTurn, Ahead };
  // Whether the target is looked at, or taken for missing without a look.
  enum class TTargetLook { Look, TakeForMissing };
  // Both ways start here: where the path leads and what stands there, or why not.
  static TRefusal Resolve(const std::string& path, const TFilesBeingRead& inputs,
                          TPathPolicy policy, int root, TTurn turn, TTargetLook look,
                          TReplacement& into);
  int Folder() const noexcept { return folder_.IsOpen() ? folder_.Fd() : root_; }
  // Makes the temporary file and gives it the replaced file's bits, owner and group.
  bool StartTemporary();
  // The commit of a prepared replacement whose target was missing; false with errno.
  bool RenameToMissing();
  void Abandon() noexcept;

  std::string path_;  // as the caller gave it, for messages
  int root_ = AT_FDCWD;
  TMadeFolders made_;   // the folders Begin made on the way, taken away again without a commit
  base::TFile folder_;  // the folder that holds target and temporary file; none: root_
  std::string target_;  // name within the folder
  TFilesBeingRead inputs_;
  TTarget seen_;           // what stood at the target when resolved
  bool direct_ = false;    // written in place, nothing renamed
  bool prepared_ = false;  // ahead of its turn: committed only onto what Prepare saw
  bool keepExisting_ = false;  // committed only onto a missing name
  TTempFile temp_;         // declared after folder_: removed while the folder is still open
  base::TFile file_;       // the device or FIFO written in place
  base::TFile replaced_;   // a path-only handle of the file at the target, when prepared
};

struct TPrepared {
  std::optional<TReplacement> Output;
  TRefusal Refusal = TRefusal::None;
  int Error = 0;  // errno of the failure behind NoFolder or NoTemporary, else 0
};

}  // namespace output
