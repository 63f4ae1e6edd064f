#include "cache/originals.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "base/errors.h"
#include "output/cache_files.h"
#include "output/replacement.h"

namespace cache {
namespace {

// Whether the catalogue and the data file are the originals of `o.Record`, or what the tool last
// wrote, or was writing when it stopped.
bool FilesAreOurs(const TOrigins& o, base::TFile& data, const struct stat& dataInfo) {
  const output::TOriginalRecord& r = o.Record;
  const bool catalogue = o.Catalogue == r.Catalogue || o.Catalogue == r.Written ||
                         (r.Renaming && o.Catalogue == *r.Renaming);
  // The inode alone: a device number is given out at mount time (FUSE, btrfs subvolumes, disks
  // found in another order), so after a reboot the same file may carry another.
  if (!catalogue || dataInfo.st_ino != r.Data.Inode) return false;
  const auto size = static_cast<std::uint64_t>(dataInfo.st_size);
  if (size < r.DataLength) return false;
  // As the tool left it: the original length (a restore's cut), anything while an update was
  // pending, else the size and time of the tool's last change.
  const bool asLeft = size == r.DataLength || r.Pending ||
                      (size == r.WrittenSize && output::ModifiedNs(dataInfo) == r.WrittenModifiedNs);
  return asLeft && output::SampleOf(data, r.DataLength) == r.DataSample;
}

void Unlink(const base::TFile& folder, const std::string& path) {
  if (::unlinkat(folder.Fd(), output::NameOf(path).c_str(), 0) != 0 && errno != ENOENT) {
    throw base::EFOpenError(path, errno);
  }
}

}  // namespace

std::string RealPathOf(const std::string& path, const struct stat& read) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  struct stat found;
  if (!real || ::stat(real.get(), &found) != 0) throw base::EFOpenError(path, errno);
  if (!base::SameFile(found, read)) throw base::EFOpenError(path);
  return real.get();
}

std::string BackupShownFor(const std::string& cataloguePath, const std::string& target) {
  struct stat st;
  if (::lstat(cataloguePath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    return output::BackupPathOf(cataloguePath);
  }
  return output::BackupPathOf(target);
}

TOrigins ReadOrigins(const std::string& target, base::TFile& catalogue,
                     std::uint64_t catalogueSize, base::TFile& data,
                     const struct stat& dataInfo) {
  TOrigins o;
  o.Catalogue = output::DigestOf(catalogue, catalogueSize);
  const std::string backupPath = output::BackupPathOf(target);
  base::TFile backup(
      ::open(backupPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!backup.IsOpen() && errno != ENOENT) {
    // Something stands there that is no file to read (a symlink, a folder): kept, never used.
    o.State = TOriginState::EarlierBackup;
    return o;
  }
  struct stat backupInfo {};
  if (backup.IsOpen() && ::fstat(backup.Fd(), &backupInfo) != 0) {
    throw base::EFOpenError(backupPath, errno);
  }
  const bool regular = backup.IsOpen() && S_ISREG(backupInfo.st_mode);
  const auto backupSize = static_cast<std::uint64_t>(backupInfo.st_size);
  std::optional<output::TDigest> backupDigest;
  const auto digestOfBackup = [&] {
    if (!backupDigest) backupDigest = output::DigestOf(backup, backupSize);
    return *backupDigest;
  };
  if (const std::optional<output::TOriginalRecord> record =
          output::ReadRecord(output::RecordPathOf(target))) {
    const bool backupAgrees =
        regular && backupSize == record->Catalogue.Size && digestOfBackup() == record->Catalogue;
    if (backupAgrees || o.Catalogue == record->Catalogue) {
      o.Record = *record;
      o.RemakeBackup = !backupAgrees;
      o.State = FilesAreOurs(o, data, dataInfo) ? TOriginState::Recorded : TOriginState::Replaced;
      return o;
    }
    if (!backup.IsOpen()) {
      // The backup is gone and the original is not in place: what the tool wrote cannot be put
      // back; anything else is a new original as it is with a backup.
      o.Record = *record;
      o.State = FilesAreOurs(o, data, dataInfo) ? TOriginState::LostBackup : TOriginState::Replaced;
      return o;
    }
    // A record whose backup is another, and whose original is not in place: it tells nothing
    // about the files there.
  }
  if (!backup.IsOpen()) return o;
  o.State = regular && digestOfBackup() == o.Catalogue ? TOriginState::BackupOnly
                                                       : TOriginState::EarlierBackup;
  return o;
}

output::TOriginalRecord RecordOfOriginals(const output::TDigest& catalogue, base::TFile& data,
                                          const struct stat& dataInfo) {
  output::TOriginalRecord r;
  r.Catalogue = catalogue;
  r.DataLength = static_cast<std::uint64_t>(dataInfo.st_size);
  r.Data = base::IdOf(dataInfo);
  r.DataSample = output::SampleOf(data, r.DataLength);
  r.Written = catalogue;
  r.WrittenSize = r.DataLength;
  r.WrittenModifiedNs = output::ModifiedNs(dataInfo);
  return r;
}

TRestoreResult RestoreOriginals(const std::string& cataloguePath, const std::string& dataPath) {
  struct stat dataInfo;
  base::TFile data = output::OpenLocked(dataPath, LOCK_EX, output::TLockWait::Wait, &dataInfo);
  struct stat catalogueInfo;
  base::TFile catalogue = base::TFile::OpenForReading(cataloguePath, &catalogueInfo);
  if (!S_ISREG(catalogueInfo.st_mode) || base::SameFile(catalogueInfo, dataInfo)) {
    throw base::EFOpenError(cataloguePath);
  }
  if (!S_ISREG(dataInfo.st_mode)) throw base::EFOpenError(dataPath);
  const std::string target = RealPathOf(cataloguePath, catalogueInfo);
  const TOrigins o = ReadOrigins(target, catalogue,
                                 static_cast<std::uint64_t>(catalogueInfo.st_size), data, dataInfo);
  TRestoreResult result;
  result.Backup = BackupShownFor(cataloguePath, target);
  const base::TFile folder = output::OpenFolder(output::FolderOf(target));
  switch (o.State) {
    case TOriginState::Untouched:
      return result;
    case TOriginState::Replaced:
      result.Outcome = TRestoreOutcome::Replaced;
      return result;
    case TOriginState::EarlierBackup:
      result.Outcome = TRestoreOutcome::EarlierBackup;
      return result;
    case TOriginState::LostBackup:
      result.Outcome = TRestoreOutcome::LostBackup;
      return result;
    case TOriginState::BackupOnly:
      // The catalogue is the backup's bytes already; what the data file holds past the original
      // length, nothing records.
      Unlink(folder, output::BackupPathOf(target));
      output::SyncFolder(folder);
      result.Outcome = TRestoreOutcome::Restored;
      return result;
    case TOriginState::Recorded:
      break;
  }
  const output::TOriginalRecord& r = o.Record;
  // 1. The original catalogue, complete and on the device, in place: from here on it names only
  //    bytes below the original length, which no update wrote.
  if (o.Catalogue != r.Catalogue) {
    base::TFile backup = base::TFile::OpenForReading(output::BackupPathOf(target));
    output::TFilesBeingRead dataFile;
    dataFile.Add(dataInfo);
    output::TReplacement next =
        output::TReplacement::Begin(target, dataFile, output::TPathPolicy::AsGiven);
    output::CopyContents(backup, 0, r.Catalogue.Size, next.File());
    // The backup was checked through another open: a file put there or written meanwhile is
    // never put in place.
    if (output::DigestOf(next.File(), r.Catalogue.Size) != r.Catalogue) {
      throw base::Exception("\"" + result.Backup + "\" changed while it was copied");
    }
    next.File().Sync();
    next.Finish();
    next.Commit();
    output::SyncFolder(folder);
  }
  // 2. The data file at its original length, on the device.
  if (static_cast<std::uint64_t>(dataInfo.st_size) != r.DataLength) {
    base::TFile writable(::open(dataPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    struct stat now;
    if (!writable.IsOpen() || ::fstat(writable.Fd(), &now) != 0) {
      throw base::EFOpenError(dataPath, errno);
    }
    if (!base::SameFile(now, dataInfo)) throw base::EFOpenError(dataPath);
    while (::ftruncate(writable.Fd(), static_cast<off_t>(r.DataLength)) != 0) {
      if (errno != EINTR) throw base::EWriteError(errno);
    }
    writable.Sync();
  }
  // 3. The record, then the backup: a backup without a record that equals the catalogue is what
  //    a run stopped here leaves, and the next run removes it.
  Unlink(folder, output::RecordPathOf(target));
  output::SyncFolder(folder);
  Unlink(folder, output::BackupPathOf(target));
  output::SyncFolder(folder);
  result.Outcome = TRestoreOutcome::Restored;
  return result;
}

}  // namespace cache
