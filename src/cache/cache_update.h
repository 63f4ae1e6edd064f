#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "cache/catalogue.h"
#include "cache/payload_write.h"
#include "output/cache_files.h"

// Writing new payloads into a cache: into free space of the data file or at its end, then a new
// catalogue in place of the old one, so that the cache can be put back as it was.
//
// Beside the catalogue lie CATALOGUE.orig, the original catalogue's bytes, and its record,
// CATALOGUE.orig.record (output/original_record.h): the original data file's length and identity,
// what the tool last wrote, and the grace ranges. Free space is what lies past the original length
// and is named by none of: the catalogue read under the lock, the backup, the grace ranges (what
// the catalogue before the one in place named: one round of grace for a reader that loaded it).
//
// Invariants of an update in place; each holds at every moment, SIGKILL and power loss included:
// 1. No byte that the catalogue in place, the backup or the grace ranges name is ever written, nor
//    any byte below the original length: a payload goes into free space where it fits, else past
//    the end. So the old catalogue names the same bytes in the written file.
// 2. The catalogue on disk is a complete one, the old or the new: the new one is written to a
//    temporary file beside it, synced, and renamed over it.
// 3. The new catalogue names only bytes on the device: the data file is synced before the rename,
//    and the folder after it. A failure of that last sync comes back in Commit's result, not as
//    an error: the rename has taken effect, only whether it outlives a power loss is unknown.
// 4. Before the first byte is written into the data file, the record and CATALOGUE.orig say what
//    the original is, and the record that an update is pending (its data file may have changed).
//    Both only ever hold a complete file (a synced temporary file renamed or linked into place,
//    the folder synced). Taking the cache as it stands as the original writes the record first,
//    then the backup: a backup that disagrees with the record while the catalogue in place is the
//    recorded original is made again from it, so no step leaves a pair that names the wrong file.
// 5. Until the rename, what was appended is cut back on every failure, by the destructor and by an
//    interrupt; from the rename on nothing is cut back. The cut-back is disarmed within the
//    indivisible step that renames, and the interrupt signals are kept off the renaming thread
//    from before the disarming until the rename has returned, so an interrupt on any thread sees
//    one or the other: the cut-back armed and no rename, or the rename done. Payloads written into
//    free space stay: nothing names them.
// 6. One update of a data file at a time: Begin locks it (flock) and reads the catalogue under the
//    lock, which is held to the end of the update; a second update waits (or is refused) and then
//    reads what the first one wrote, so no change is lost. The reading runs of the tool (-l, -e,
//    -a) hold a shared lock for their run, so an update that reuses space waits for them.
// 7. An update that replaces nothing changes no file. It opens nothing for writing, unless the
//    data file grew past the last offset after it was locked (by someone who ignored the lock):
//    then the data file is opened, found to have no room and let go untouched. A data file grown
//    behind the lock has no free space: what that writer added is nobody's to reuse.
// 8. The rename happens only while the data path still names the file that grew (device and
//    inode) and the catalogue's path the file that was read, of the size and change time it had
//    then: a writer that ignored the lock and put a file in either place, or wrote into the
//    catalogue, makes the commit fail, cut back, the catalogue as that writer left it.
// 9. Cache files that are neither the recorded originals nor what the record says the tool wrote
//    (or was writing) were replaced by something else, the game's updater: they are taken as the
//    new original at the first change, and nothing past their end is free. A backup without a
//    record that differs from the catalogue (an earlier version's) is taken for nothing, kept as
//    CATALOGUE.orig.earlier; so is a record whose backup disagrees with it. A record whose backup
//    is gone while the files are what the tool wrote is kept as CATALOGUE.orig.record.earlier.
// 10. The grace ranges only ever grow before a rename: the pending record holds the old grace and
//    everything the catalogue in place names past the original length, and names the catalogue
//    about to be renamed before the rename, so a run after any stop takes the catalogue on disk
//    for the tool's own and keeps free neither it nor the one before it.
// 11. After the rename the data file is cut after its last byte that the new catalogue, the old
//    one or the backup names, synced, and then the record says what was written, with the old
//    catalogue's ranges as the grace of the next round.
// Hence each texture exports its old image or its new one: the old catalogue names bytes that
// never change (1); the new one names bytes that are on the device (3) and that are cut back only
// while no catalogue on disk names them (5). RestoreOriginals (cache/originals.h) puts
// CATALOGUE.orig back and cuts the data file to the original length: the game's original bytes.
//
// With an output folder the originals are only read, under a shared lock that keeps an update in
// place out. The new data file is compact: every fragment the catalogue names, in catalogue order
// (a fragment named twice copied once), the new payloads in their textures' places, and nothing
// else; the fragments that the original data file cuts short (they run past its end) go last,
// with the original's bytes from the first of them on, so each still runs past the end and fails
// to export as it did. Textures are replaced in catalogue order there. It goes, with the new
// catalogue, to temporary files beneath the folder, under the same file names as the originals; the
// folder's old catalogue is removed first, then the data file and the catalogue are renamed into
// place, so the folder never holds a catalogue that does not match its data file. The folder is
// locked while this happens, and so is the data file that stood there (a reader of that cache, -l
// or -e, holds it shared); each lock is waited for, or refused, as for an update in place.
//
// A dry update decides everything the update would and writes nothing. It reads what the update
// reads (the catalogue, the record and the backup, the free space), takes the same free runs and
// offsets, refuses what the update would refuse for want of room, tells the same new original,
// and raises where the update would find a file it cannot open for writing (a read-only data file
// or folder) or a writer that ignored the lock; it opens no file for writing, and makes, renames,
// links, removes, truncates or syncs nothing, so every file keeps its bytes and times. It holds a
// shared lock, as a reading run does. What it cannot foresee is a failure of the writing itself
// (a disk that fills, an I/O error).
namespace cache {

struct TCacheUpdateOptions {
  // Empty: the cache is updated in place. Else the new cache is written beneath this folder (made
  // when missing) and the originals are left untouched.
  std::string OutDir;
  // What happens while another update holds the lock: wait for it, or refuse.
  output::TLockWait Lock = output::TLockWait::Wait;
  // A dry update (above): the same results, nothing written.
  bool Dry = false;
};

// What Replace made of one payload: the texture's first fragment from now on, or, when the data
// file has no room for the payload, the refusal of that texture alone (nothing written for it,
// the update goes on).
struct TReplaceResult {
  TFragment Fragment;   // replaced: the new first fragment; unchanged: the one as it is
  std::string Refusal;  // "Data file "%s" has no room for another payload: ..."; empty: replaced
  // This call took the cache as it stood as the new original (NewOriginal() says why).
  bool TookOriginal = false;
  bool Refused() const noexcept { return !Refusal.empty(); }
};

// Why the first change took the cache as it stood as the original, replacing the backup.
enum class TNewOriginal {
  None,
  Replaced,       // the files are neither the recorded originals nor what the tool wrote
  EarlierBackup,  // the backup had no record (kept as CATALOGUE.orig.earlier)
  LostBackup,     // the record had no backup (kept as CATALOGUE.orig.record.earlier)
};

// How a commit that raised nothing ended: the new catalogue is in place.
struct TCommitResult {
  // Where it stands: the catalogue's path as given, or its name beneath the output folder.
  std::string Catalogue;
  // 0 when the rename reached the device. Else the errno of the folder's sync after the rename:
  // the new catalogue is live and names only bytes on the device, but its rename may not
  // survive a power loss.
  int FolderSyncError = 0;
};

// One update, from Begin to Commit. Not for use on several threads at once; BuildPayload may run
// anywhere meanwhile.
class TCacheUpdate {
 public:
  // Locks the data file at `dataPath` and reads the catalogue at `cataloguePath` under the lock;
  // opens nothing for writing. A symlink at the catalogue's path is followed: the file it leads to
  // is the one replaced. Raises EFOpenError quoting a path (missing, not a regular file, catalogue
  // and data file one file), Exception "Cache file "%s" is in use by another import" (Refuse),
  // and what ReadCatalogue raises.
  static TCacheUpdate Begin(const std::string& cataloguePath, const std::string& dataPath,
                            const TCacheUpdateOptions& options = {});

  TCacheUpdate(TCacheUpdate&& other) noexcept;
  TCacheUpdate& operator=(TCacheUpdate&& other) noexcept;
  // Without a successful Commit: what was appended is cut back and the temporary files are
  // removed; the catalogue stays as it was. The lock ends last.
  ~TCacheUpdate();

  // The catalogue as read under the lock; after a successful Commit, as written.
  const std::vector<TTexture>& Textures() const noexcept;

  // Makes `payload` the first fragment of texture `index`; its other fragments stay as they are,
  // and so do its width and height, unless the payload gives new ones (NewWidth, NewHeight).
  // The first call begins the writing: in place the record and CATALOGUE.orig are written (4),
  // beneath a folder the folder is made and locked and the new data file begun; there, `index`
  // must not be below that of an earlier call (ERangeError). In place the payload goes into the
  // smallest free run that holds it, else at the end.
  // An unchanged payload writes nothing and returns the texture's fragment as it is. A payload
  // that would begin at or past FieldLimit, where the update found the data file's end or where
  // it finds it on opening the file for writing (grown meanwhile by someone who ignored the lock),
  // is refused in the result before anything is written for it, and the update goes on. Raises
  // only when the update has ended, what was appended cut back: EFOpenError, EWriteError on a
  // full disk, ..., ERangeError for an index without a fragment or a stream BuildPayload would not
  // make, and Exception "The update of "%s" has ended" once it has.
  TReplaceResult Replace(std::size_t index, const TNewPayload& payload);

  std::size_t ReplacedCount() const noexcept;
  // Whether Replace and Commit may still be called: no failure ended the update, no commit yet.
  bool Open() const noexcept;
  // Whether this update made CATALOGUE.orig (or replaced it with a new original).
  bool MadeOriginal() const noexcept;
  TNewOriginal NewOriginal() const noexcept;
  // In place: where CATALOGUE.orig lies, for messages (BackupShownFor).
  std::string BackupPath() const;
  // Where NewOriginal() is EarlierBackup: the name the backup without a record is kept under
  // (CATALOGUE.orig.earlier, or the first free CATALOGUE.orig.earlier.N), as BackupPath() shows it;
  // where it is LostBackup, the record without a backup's (CATALOGUE.orig.record.earlier, ...).
  std::string KeptAsidePath() const;

  // In place: nothing to do when nothing was replaced; else syncs the data file, writes the new
  // catalogue (the bytes after the old one's last entry kept as they were) to a temporary file
  // beside the old one, syncs it, notes it in the record, renames it over the old one, syncs the
  // folder, cuts the data file after its last named byte and settles the record (11). With an
  // output folder, writes both files there, also when nothing was replaced. On a failure before the
  // rename the data file is cut back to its old length before the error leaves, the catalogue is
  // untouched, and the update has ended. From the rename on nothing raises: a failed sync of the
  // folder after it is told in the result.
  TCommitResult Commit();

 private:
  struct TState;
  explicit TCacheUpdate(std::unique_ptr<TState> state);
  // Begins the writing, unless begun. In place, a data file found past FieldLimit once opened
  // for writing is let go before anything is made: returns the refusal, and the writing has not
  // begun. Else returns nothing (beneath a folder the copy ends where the update found the end).
  std::string StartWriting();
  // Both return the errno of the folder's sync after the rename, or 0.
  int CommitInPlace();
  int CommitBeneath();
  void CommitDry();

  std::unique_ptr<TState> state_;
};

}  // namespace cache
