#pragma once

#include <sys/file.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/file.h"
#include "output/interrupts.h"

// The file-level steps of writing into a cache: a lock held for a whole update (and the shared
// one of a reading run), a file grown at its end (or written in free space below it) and cut back
// unless kept, the copy of the original catalogue (kept, or replaced by a new original), copies
// between files and synced folders.
namespace output {

// What a lock held by someone else does to the one who asks for it.
enum class TLockWait { Wait, Refuse };

// Opens `path` for reading and holds a lock on it (flock, LOCK_SH or LOCK_EX) until the descriptor
// closes. With Wait it waits for the holder; with Refuse it raises Exception "Cache file "%s" is
// in use by another import". Once locked, `path` is checked to still name the locked file (a
// holder may have put another in its place; then the new one is locked instead). `info`, when
// given, receives the file's status once locked. Raises EFOpenError quoting `path`.
base::TFile OpenLocked(const std::string& path, int operation, TLockWait wait,
                       struct stat* info = nullptr);

// Takes a lock on `file`, waiting for the holder or refusing as OpenLocked does, quoting `path`.
void Lock(const base::TFile& file, int operation, TLockWait wait, const std::string& path);

// A file grown at its end, that nothing refers to past its old length until KeepIfCompleted ran:
// none of its existing bytes is written but by WriteInto, and unless kept the destructor cuts it
// back to its old length; so does an interrupt from the first write on, once
// InstallInterruptCleanup() has run (before it the file is left as it is, its times too).
class TGrowingFile {
 public:
  // Opens `path` for writing, at its present length. It must still be the file `expected`
  // describes (device and inode), and a clean-up slot must be free; EFOpenError quoting `path`
  // otherwise.
  static TGrowingFile Open(const std::string& path, const struct stat& expected);

  TGrowingFile(TGrowingFile&& other) noexcept = default;
  TGrowingFile& operator=(TGrowingFile&&) = delete;
  ~TGrowingFile() { CutBack(); }

  std::uint64_t OldSize() const noexcept { return old_; }
  std::uint64_t Size() const noexcept { return size_; }  // where the next bytes go

  // Writes `count` bytes at Size(). On failure the file is cut back to OldSize() at once (all
  // that was appended is gone; later appends raise too) and EWriteError is raised.
  void Append(const void* from, std::size_t count);

  // Writes `count` bytes at `offset`, below OldSize(): bytes the caller knows that nothing refers
  // to, which need no cut-back. A failure cuts back what was appended, as Append's does; so does
  // ERangeError for bytes that would reach past OldSize().
  void WriteInto(const void* from, std::size_t count, std::uint64_t offset);

  // Once kept: cuts the file to `length` (when shorter than it is) and syncs it; the errno of a
  // failure, or 0. `status` receives the file's status afterwards.
  int TrimAfterKeeping(std::uint64_t length, struct stat& status) noexcept;

  // EWriteError when the data cannot be flushed to the device.
  void Sync() { file_.Sync(); }

  // Runs `step`, the rename that makes something refer to the new bytes, and keeps the file as it
  // is once `step` has returned; when it raises, the cut-back is armed again. An interrupt either
  // finds the cut-back armed and the step not begun, or the step done and the file kept: from just
  // before the cut-back is disarmed until it is released or armed again, the interrupt signals are
  // kept off the calling thread (one that arrives meanwhile is handled after that), and on other
  // threads the handler waits for the step.
  template <typename Step>
  void KeepIfCompleted(Step&& step) {
    if (done_) RefuseAfterCutBack();  // what the step would make refer to is gone
    // Ended in reverse: the cut-back armed again on failure, the step counted out, then the
    // signals let in.
    const TInterruptBlock blocked;
    const TIndivisibleStep indivisible;
    slot_.Disarm();
    TRearm rearm{this};
    step();
    rearm.Owner = nullptr;
    done_ = true;
    slot_.Release();
  }

  // Cuts the file back to OldSize(), unless kept or never written (then the file is not touched);
  // nothing is armed afterwards and nothing more can be appended.
  void CutBack() noexcept;

 private:
  TGrowingFile() = default;
  struct TRearm {
    TGrowingFile* Owner;
    ~TRearm() {
      if (Owner != nullptr && Owner->written_) {
        Owner->slot_.ArmCutBack(Owner->file_.Fd(), Owner->ArmedLength());
      }
    }
  };
  void ArmBeforeWriting() noexcept;
  off_t ArmedLength() const noexcept { return static_cast<off_t>(old_); }
  [[noreturn]] static void RefuseAfterCutBack();

  base::TFile file_;
  // Declared after file_: released before the descriptor closes, so the handler never cuts a
  // descriptor that may by then belong to another file.
  TCleanupSlot slot_;
  std::uint64_t old_ = 0;
  std::uint64_t size_ = 0;
  bool done_ = true;      // not armed yet, kept or cut back: nothing to undo
  bool written_ = false;  // a write was tried: what it may have left past old_ is cut back
};

// Makes `path` + ".orig" beside `path`, unless something already stands at that name, which is
// then never replaced: a copy of the first `length` bytes of `source`, with the mode bits (and,
// where the process may, owner and group) of `source`. The copy goes to a temporary file that is
// synced and then linked to the name, so the name only ever holds the complete copy; the folder
// is synced after. Returns whether the copy was made. Raises EFOpenError quoting the ".orig"
// path, EReadError and EWriteError.
bool KeepOriginal(const std::string& path, base::TFile& source, std::uint64_t length);

// Puts a copy of the first `length` bytes of `source` at `path` + ".orig", replacing what stands
// there: as KeepOriginal copies, a synced temporary file renamed over the name, the folder synced.
// Raises what KeepOriginal raises.
void ReplaceOriginal(const std::string& path, base::TFile& source, std::uint64_t length);

// Gives the file at `path` the name `path` + `suffix` as well (a hard link), or, where that name
// is taken, the first free one of `path` + `suffix` + ".2" to ".99", so that nothing kept aside
// before is lost; the folder synced. Returns the name made; EFOpenError quoting the name tried.
std::string KeepAlsoAs(const std::string& path, const std::string& suffix);

// The name KeepAlsoAs would give now, with nothing made.
std::string FreeNameFor(const std::string& path, const std::string& suffix);

// For a run that reads the cache (-l, -e, -a): the data file at `path` opened and held under a
// shared lock, which waits for an update in place and keeps the next one out until the
// descriptor closes. Empty, without an error, where `path` cannot be opened or is not a regular
// file: then the run reads without a lock, as it would.
base::TFile LockToRead(const std::string& path);

// Copies `length` bytes of `from`, from `offset` on, to the position of `to`: copy_file_range,
// which lets the file system share or clone blocks; read and write where the kernel refuses it
// (EXDEV across file systems, ENOSYS, EINVAL, EOPNOTSUPP). EReadError when `from` ends early,
// EWriteError when the bytes cannot be written.
void CopyContents(base::TFile& from, std::uint64_t offset, std::uint64_t length, base::TFile& to);

// Makes every later CopyContents read and write (tests of that way).
void ForceReadWriteCopy(bool readWrite) noexcept;

// The folder that holds `path` ("." for a bare name) and the last step of `path`.
std::string FolderOf(const std::string& path);
std::string NameOf(const std::string& path);

// Makes the folder `path` and each missing folder above it, one at a time, and syncs the folder
// that holds each one made after making it, so that the new folders survive a power loss. A step
// that cannot be made or opened ends the making: the caller's open of `path` then reports it.
// EWriteError when a sync fails.
void MakeFolders(const std::string& path);

// Opens the folder `path` for reading, so that it can be synced or locked; EFOpenError.
base::TFile OpenFolder(const std::string& path);

// Flushes a folder's entries to the device (fsync): 0, or the errno of the failure. A file system
// that cannot sync a folder (EINVAL) has nothing to flush.
int TrySyncFolder(const base::TFile& folder) noexcept;

// The same; EWriteError when it fails.
void SyncFolder(const base::TFile& folder);

}  // namespace output
