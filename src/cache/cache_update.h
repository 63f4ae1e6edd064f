#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "cache/catalogue.h"
#include "cache/payload_write.h"
#include "output/cache_files.h"

// Writing new payloads into a cache: appended to the data file, then a new catalogue in place of
// the old one, so that the cache can be put back as it was.
//
// Invariants of an update in place; each holds at every moment, SIGKILL and power loss included:
// 1. The data file only grows: no byte below its old length is ever written, so the old catalogue
//    names the same bytes in the grown file. New payloads go past the old end.
// 2. The catalogue on disk is a complete one, the old or the new: the new one is written to a
//    temporary file beside it, synced, and renamed over it.
// 3. The new catalogue names only bytes on the device: the data file is synced before the rename,
//    and the folder after it. A failure of that last sync comes back in Commit's result, not as
//    an error: the rename has taken effect, only whether it outlives a power loss is unknown.
// 4. Before the first byte is appended, CATALOGUE.orig holds the catalogue as the update found it,
//    unless something stood at that name already, which is never replaced. The name only ever
//    holds a complete copy: a synced temporary file is linked to it, and the folder synced.
// 5. Until the rename, what was appended is cut back on every failure, by the destructor and by an
//    interrupt; from the rename on nothing is cut back. The cut-back is disarmed within the
//    indivisible step that renames, and the interrupt signals are kept off the renaming thread
//    from before the disarming until the rename has returned, so an interrupt on any thread sees
//    one or the other: the cut-back armed and no rename, or the rename done.
// 6. One update of a data file at a time: Begin locks it (flock) and reads the catalogue under the
//    lock, which is held to the end of the update; a second update waits (or is refused) and then
//    reads what the first one wrote, so no change is lost.
// 7. An update that replaces nothing changes no file. It opens nothing for writing, unless the
//    data file grew past the last offset after it was locked (by someone who ignored the lock):
//    then the data file is opened, found to have no room and let go untouched.
// Hence each texture exports its old image or its new one: the old catalogue names bytes that
// never change (1); the new one names bytes that are on the device (3) and that are cut back only
// while no catalogue on disk names them (5). Putting CATALOGUE.orig back (4) gives the cache as it
// was, whatever the data file grew by.
//
// With an output folder the originals are only read, under a shared lock that keeps an update in
// place out. The new data file (a copy of the old one, then the new payloads) and the new catalogue
// go to temporary files beneath the folder, under the same file names as the originals; the
// folder's old catalogue is removed first, then the data file and the catalogue are renamed into
// place, so the folder never holds a catalogue that does not match its data file. The folder is
// locked while this happens.
namespace cache {

struct TCacheUpdateOptions {
  // Empty: the cache is updated in place. Else the new cache is written beneath this folder (made
  // when missing) and the originals are left untouched.
  std::string OutDir;
  // What happens while another update holds the lock: wait for it, or refuse.
  output::TLockWait Lock = output::TLockWait::Wait;
};

// What Replace made of one payload: the texture's first fragment from now on, or, when the data
// file has no room for the payload, the refusal of that texture alone (nothing written for it,
// the update goes on).
struct TReplaceResult {
  TFragment Fragment;   // replaced: the new first fragment; unchanged: the one as it is
  std::string Refusal;  // "Data file "%s" has no room for another payload: ..."; empty: replaced
  bool Refused() const noexcept { return !Refusal.empty(); }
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
  // The first call begins the writing: the catalogue is copied to CATALOGUE.orig unless that
  // exists (in place) or the output folder is made and locked and the data file copied into it.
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
  // Whether this update made CATALOGUE.orig.
  bool MadeOriginal() const noexcept;

  // In place: nothing to do when nothing was replaced; else syncs the data file, writes the new
  // catalogue (the bytes after the old one's last entry kept as they were) to a temporary file
  // beside the old one, syncs it, renames it over the old one and syncs the folder. With an output
  // folder, writes both files there, also when nothing was replaced. On a failure before the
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

  std::unique_ptr<TState> state_;
};

}  // namespace cache
