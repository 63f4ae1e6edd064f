#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/file.h"
#include "output/original_record.h"

// What the files beside a cache say about its originals (CATALOGUE.orig and its record), and
// putting the originals back.
namespace cache {

// Where a symlink at the catalogue's path `path` leads: the file to replace, beside which the
// backup and the record lie. It must be the file `read` describes; EFOpenError quoting `path`.
std::string RealPathOf(const std::string& path, const struct stat& read);

// The backup's path for messages: beside the catalogue's path as given, or beside `target`, its
// real path, when the path is a symlink.
std::string BackupShownFor(const std::string& cataloguePath, const std::string& target);

enum class TOriginState {
  Untouched,  // no backup, no record: nothing was ever imported into the cache in place
  // Backup and record agree, and the catalogue and data file are the originals or what the tool
  // last wrote (or was writing when it stopped).
  Recorded,
  // A backup equal to the catalogue in place, without a record: a first import or a restore that
  // stopped between its steps.
  BackupOnly,
  // A backup that differs from the catalogue in place, without a record (an earlier version's
  // CATALOGUE.orig, or a file of the user's): nothing tells which data file it belongs to.
  EarlierBackup,
  // Backup and record agree, but the catalogue or the data file is neither the original nor what
  // the tool wrote: something else replaced them since (the game's updater). So too without a
  // backup, when the catalogue in place is not the original.
  Replaced,
  // A record without its backup (nothing at CATALOGUE.orig), and the catalogue and data file are
  // what the tool wrote, not the originals: the original catalogue is lost.
  LostBackup,
};

struct TOrigins {
  TOriginState State = TOriginState::Untouched;
  output::TOriginalRecord Record;  // Recorded, Replaced, LostBackup: as read
  // Recorded: the backup is missing or not the one recorded, and the catalogue in place is the
  // original (a change of the original that stopped between the record and the backup).
  bool RemakeBackup = false;
  output::TDigest Catalogue;  // the catalogue in place
};

// Reads what lies beside `target` (the catalogue's real path) and tells the state of the cache:
// `catalogue` is the catalogue in place, open for reading, `data` the data file, and `dataInfo`
// its status. Reads, hashes the catalogue and the backup, samples the data file; writes nothing.
// EFOpenError, EReadError.
TOrigins ReadOrigins(const std::string& target, base::TFile& catalogue,
                     std::uint64_t catalogueSize, base::TFile& data,
                     const struct stat& dataInfo);

// The record that takes the cache as it stands as the original: `catalogue` the digest of the
// catalogue in place, `data` the data file of status `dataInfo`.
output::TOriginalRecord RecordOfOriginals(const output::TDigest& catalogue, base::TFile& data,
                                          const struct stat& dataInfo);

enum class TRestoreOutcome {
  Restored,       // both files are the originals again, the backup and record removed
  Untouched,      // nothing to do: no import changed the cache
  Replaced,       // nothing to do: the files were replaced since (a game update)
  EarlierBackup,  // a backup without a record: not put back, nothing touched
  LostBackup,     // a record whose backup is gone: the cache cannot be put back, nothing touched
};

struct TRestoreResult {
  TRestoreOutcome Outcome = TRestoreOutcome::Untouched;
  std::string Backup;  // the backup's path, as BackupShownFor gives it
};

// Puts the originals back under the data file's lock (waits for an update or a reader): the
// backup's bytes over the catalogue (a temporary file beside it, synced, renamed, the folder
// synced), then the data file cut to its original length and synced, then the record removed and
// the backup, the folder synced after each. A run stopped anywhere leaves a catalogue that reads
// and textures that export their modded or their original image, and the next run finishes the
// job. Steps already done are not done again; nothing is touched unless Restored. EFOpenError,
// EReadError, EWriteError, and Exception ""%s" changed while it was copied" for a backup whose
// copy is not the recorded original (nothing put in place).
TRestoreResult RestoreOriginals(const std::string& cataloguePath, const std::string& dataPath);

}  // namespace cache
