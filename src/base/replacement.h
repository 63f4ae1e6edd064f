#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/file.h"

namespace base {

// Where a replacement may write: anywhere the path leads, or only beneath the current directory
// (for names that come from outside input), creating the folders on the way.
enum class TPathPolicy { AsGiven, BeneathCurrentDirectory };

// Writes a file so that its path only ever holds the old content or the complete new one: the
// bytes go to a new temporary file beside the target, which Commit() renames over it. Without
// Commit() the destructor removes the temporary file; an interrupt (SIGINT, SIGTERM, SIGHUP)
// removes it too, once InstallInterruptCleanup() has run.
class TReplacement {
 public:
  // Raises EFOpenError quoting `path` when the folder is missing, a directory stands at the path,
  // an existing file may not be written, the path is the file `input` describes, or (with
  // BeneathCurrentDirectory) the path is absolute, holds a ".." step or a zero byte, or leads out
  // of the current directory through a symlink.
  static TReplacement Begin(const std::string& path, const struct stat* input, TPathPolicy policy);

  // Begin with BeneathCurrentDirectory for work done ahead of its turn: it changes nothing that
  // others can see (no folder is made, nothing is written in place) and gives up, returning
  // nothing, wherever Begin would create a folder, write in place or fail.
  static std::optional<TReplacement> TryPrepare(const std::string& path, const struct stat* input);

  TReplacement(TReplacement&& other) noexcept;
  TReplacement& operator=(TReplacement&& other) noexcept;
  ~TReplacement();

  TFile& File() noexcept { return file_; }

  // Closes the temporary file; a delayed write error raises EWriteError.
  void Finish() { file_.Close(); }

  // For a prepared replacement, just before its commit: whether what stands at the path now still
  // lets Begin succeed with the same folder. Gives the temporary file the permission bits Begin
  // would give it now.
  bool StillValid();

  // Finishes the file and renames it over the path (EFOpenError when that fails).
  void Commit();

  // A prepared replacement holds on to the regular file it is to replace, so that the rename only
  // unlinks it: freeing its pages and blocks (for a large file the slowest part of the rename)
  // happens where the handle returned here is closed. Empty for anything else.
  TFile TakeReplaced() noexcept { return std::move(replaced_); }

 private:
  TReplacement() = default;
  // Begin, or with `prepare` TryPrepare: returns nothing instead of raising.
  static std::optional<TReplacement> Open(const std::string& path, const struct stat* input,
                                          TPathPolicy policy, bool prepare);
  int Folder() const noexcept;
  bool CreateTemp();
  void Discard() noexcept;

  std::string path_;     // as the caller gave it, for messages
  TFile folder_;         // the folder that holds target and temporary file; none: the current one
  std::string target_;   // name within folder_
  std::string temp_;     // name within folder_, empty once committed or discarded
  int slot_ = -1;        // interrupt-cleanup slot holding temp_
  bool direct_ = false;  // a device or pipe at the path: written in place, nothing renamed
  bool haveInput_ = false;
  dev_t inputDevice_ = 0;  // the file being read, which must never be the target
  ino_t inputInode_ = 0;
  mode_t createdMode_ = 0;  // the temporary file's bits as created, and as set since
  mode_t appliedMode_ = 0;
  TFile file_;
  TFile replaced_;  // a path-only handle of the file at the target when prepared
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files in progress before the process ends
// by the signal as it otherwise would.
void InstallInterruptCleanup();

// The interrupts are taken by one thread, the one that starts the others. Threads that make
// replacements beside it start under a TInterruptBlock, which keeps the three signals from the
// calling thread and from every thread it starts meanwhile, and call LeaveInterruptsToOthers()
// before their first replacement.
class TInterruptBlock {
 public:
  TInterruptBlock();
  ~TInterruptBlock();
  TInterruptBlock(const TInterruptBlock&) = delete;
  TInterruptBlock& operator=(const TInterruptBlock&) = delete;

 private:
  sigset_t saved_;
};

void LeaveInterruptsToOthers();

}  // namespace base
