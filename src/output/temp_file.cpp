/*
 * Creates a uniquely named temporary file in a folder, then renames it onto a target there or
 * unlinks it. A cleanup slot armed with the name lets an interrupt remove the file meanwhile. A
 * non-empty name_ marks a file still to be removed; a successful rename or Discard() clears it and
 * releases the slot.
 */
#include "output/temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "base/text.h"

namespace output {
namespace {

std::atomic<unsigned> gTempCounter{0};
std::atomic<bool> gNoConditionalRename{false};

}  // namespace

TTempFile TTempFile::Create(int folder) {
  static const std::string prefix =
      std::string(TemporaryPrefix) + base::Decimal(::getpid()) + "-";
  TTempFile temp;
  temp.slot_ = TCleanupSlot::Claim();
  if (!temp.slot_.Held()) {
    errno = EMFILE;
    return temp;
  }
  temp.folder_ = folder;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp.name_ = prefix + base::Decimal(gTempCounter++) + ".tmp";
    // Armed before the file exists, so an interrupt at any moment finds it.
    temp.slot_.Arm(folder, temp.name_.c_str());
    temp.file_ = base::TFile(CreateWatched(folder, temp.name_.c_str(), O_RDWR, 0666));
    if (temp.file_.IsOpen()) {
      temp.file_.ReserveBeforeWriting();  // the whole file in one piece, or the shortage at once
      return temp;
    }
    // Saved because Disarm() may change errno, which the test below and the caller rely on.
    const int openErrno = errno;
    temp.slot_.Disarm();
    errno = openErrno;
    // Only a taken name is worth another try, with the next counter value; after 100 of them the
    // caller gets EEXIST.
    if (openErrno != EEXIST) break;
  }
  const int openErrno = errno;
  temp.name_.clear();
  temp.slot_.Release();
  errno = openErrno;
  return temp;
}

TTempFile::TTempFile(TTempFile&& other) noexcept
    : folder_(other.folder_),
      name_(std::exchange(other.name_, std::string())),
      slot_(std::move(other.slot_)),
      file_(std::move(other.file_)) {}

TTempFile& TTempFile::operator=(TTempFile&& other) noexcept {
  if (this != &other) {
    // Must run before folder_ changes, since the old name is unlinked relative to the old folder.
    Discard();
    folder_ = other.folder_;
    name_ = std::exchange(other.name_, std::string());
    slot_ = std::move(other.slot_);
    file_ = std::move(other.file_);
  }
  return *this;
}

bool TTempFile::RenameOver(const std::string& target) { return Rename(target, 0); }

bool TTempFile::RenameToMissing(const std::string& target) {
  if (gNoConditionalRename.load(std::memory_order_relaxed)) {
    // The errno on which TReplacement::RenameToMissing falls back to a look and a plain rename.
    errno = EINVAL;
    return false;
  }
  return Rename(target, RENAME_NOREPLACE);
}

void TTempFile::ForceNoConditionalRename(bool force) noexcept { gNoConditionalRename = force; }

bool TTempFile::Rename(const std::string& target, unsigned flags) {
  if (name_.empty()) {
    errno = ENOENT;
    return false;
  }
  const int renamed = flags == 0
                          ? ::renameat(folder_, name_.c_str(), folder_, target.c_str())
                          : ::renameat2(folder_, name_.c_str(), folder_, target.c_str(), flags);
  // Name and slot stay as they are, so the caller can retry with RenameOver() or discard the file.
  if (renamed != 0) return false;
  name_.clear();
  slot_.Release();
  return true;
}

// An interrupt between the removal and the release of the slot removes the name once more: no
// harm, so no signal needs blocking here.
void TTempFile::Discard() noexcept {
  file_ = base::TFile();
  if (!name_.empty()) {
    ::unlinkat(folder_, name_.c_str(), 0);
    name_.clear();
  }
  slot_.Release();
}

}  // namespace output
