#include "cache/cache_update.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "base/errors.h"
#include "base/text.h"
#include "cache/catalogue_write.h"
#include "cache/payload.h"
#include "output/replacement.h"

namespace cache {
namespace {

// Where a symlink at the catalogue's path leads: the file to replace, beside which the copy of the
// original lies. It must be the file that was read.
std::string RealPathOf(const std::string& path, const struct stat& read) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  struct stat found;
  if (!real || ::stat(real.get(), &found) != 0) throw base::EFOpenError(path, errno);
  if (!base::SameFile(found, read)) throw base::EFOpenError(path);
  return real.get();
}

// The catalogue at `path` is still the file that was read: nobody put another in its place.
void RequireUnreplaced(const std::string& path, const struct stat& read) {
  struct stat now;
  if (::stat(path.c_str(), &now) != 0) throw base::EFOpenError(path, errno);
  if (!base::SameFile(now, read) || !S_ISREG(now.st_mode)) throw base::EFOpenError(path);
}

// Offsets are signed 32-bit on disk: a payload that begins past them could never be read. The
// refusal of a payload that would begin at `offset`, or nothing when it fits.
std::string NoRoomAt(const std::string& dataPath, std::uint64_t offset) {
  if (offset < FieldLimit) return {};
  return "Data file \"" + dataPath + "\" has no room for another payload: it would begin at byte " +
         base::Decimal(static_cast<std::int64_t>(offset)) +
         ", past the last offset a fragment can hold (" +
         base::Decimal(static_cast<std::int64_t>(FieldLimit - 1)) + ")";
}

}  // namespace

struct TCacheUpdate::TState {
  // Declared first, released last: the lock outlives every clean-up.
  base::TFile Data;  // read-only; holds the lock
  struct stat DataInfo {};
  base::TFile Catalogue;  // read-only: the catalogue that was read, the source of the copies
  struct stat CatalogueInfo {};
  output::TFilesBeingRead Inputs;  // both files: no new file may be written over either

  std::string CataloguePath;  // as given, for messages
  std::string DataPath;
  std::string CatalogueTarget;  // in place: the file to replace
  TCacheUpdateOptions Options;

  TNameStore Names;  // before Textures: the names outlive the entries that view them
  std::vector<TTexture> Textures;
  std::uint64_t EntriesEnd = 0;  // where the old catalogue's last entry ends

  struct TReplaced {
    std::size_t Index;
    TFragment Old;
    TFragment New;
    std::uint16_t OldWidth, OldHeight, NewWidth, NewHeight;  // the entry's size before and after
  };
  std::vector<TReplaced> Replaced;
  bool Writing = false;  // the writing has begun
  bool MadeOriginal = false;
  bool Failed = false;  // a failure ended the update
  bool Committed = false;

  // In place.
  std::optional<output::TGrowingFile> Grown;
  // With an output folder. The folder is declared first: the temporary file lies in it.
  base::TFile OutFolder;    // holds the folder's lock
  base::TFile OutDataLock;  // the data file that stood in the folder, locked
  std::optional<output::TReplacement> OutData;
  std::uint64_t OutSize = 0;

  bool InPlace() const noexcept { return Options.OutDir.empty(); }
  // The new catalogue, the bytes after the old one's last entry kept, complete and synced.
  void WriteCatalogueInto(output::TReplacement& next) {
    WriteCatalogue(next.File(), Textures);
    const auto catalogueSize = static_cast<std::uint64_t>(CatalogueInfo.st_size);
    if (catalogueSize > EntriesEnd) {
      output::CopyContents(Catalogue, EntriesEnd, catalogueSize - EntriesEnd, next.File());
    }
    next.File().Sync();
    next.Finish();
  }
  std::uint64_t End() const noexcept {
    if (Grown) return Grown->Size();
    if (OutData) return OutSize;
    return static_cast<std::uint64_t>(DataInfo.st_size);
  }
};

TCacheUpdate::TCacheUpdate(std::unique_ptr<TState> state) : state_(std::move(state)) {}
TCacheUpdate::TCacheUpdate(TCacheUpdate&& other) noexcept = default;
TCacheUpdate& TCacheUpdate::operator=(TCacheUpdate&& other) noexcept = default;
TCacheUpdate::~TCacheUpdate() = default;

const std::vector<TTexture>& TCacheUpdate::Textures() const noexcept { return state_->Textures; }
std::size_t TCacheUpdate::ReplacedCount() const noexcept { return state_->Replaced.size(); }
bool TCacheUpdate::Open() const noexcept { return !state_->Failed && !state_->Committed; }
bool TCacheUpdate::MadeOriginal() const noexcept { return state_->MadeOriginal; }

TCacheUpdate TCacheUpdate::Begin(const std::string& cataloguePath, const std::string& dataPath,
                                 const TCacheUpdateOptions& options) {
  auto state = std::make_unique<TState>();
  TState& s = *state;
  s.CataloguePath = cataloguePath;
  s.DataPath = dataPath;
  s.Options = options;
  // In place the data file grows: one update at a time. Written elsewhere it is only read: any
  // number of those, but none while an update in place runs.
  s.Data = output::OpenLocked(dataPath, s.InPlace() ? LOCK_EX : LOCK_SH, options.Lock, &s.DataInfo);
  s.Catalogue = base::TFile::OpenForReading(cataloguePath, &s.CatalogueInfo);
  if (!S_ISREG(s.CatalogueInfo.st_mode) || base::SameFile(s.CatalogueInfo, s.DataInfo)) {
    throw base::EFOpenError(cataloguePath);
  }
  if (s.InPlace() && !S_ISREG(s.DataInfo.st_mode)) throw base::EFOpenError(dataPath);
  if (!s.InPlace() && output::NameOf(cataloguePath) == output::NameOf(dataPath)) {
    // Both would be one file in the folder.
    throw base::EFOpenError(options.OutDir + "/" + output::NameOf(dataPath));
  }
  s.Inputs.Add(s.DataInfo);
  s.Inputs.Add(s.CatalogueInfo);
  ReadCatalogue(s.Catalogue, s.Textures, s.Names);
  s.EntriesEnd = CatalogueSize(s.Textures);
  if (s.InPlace()) s.CatalogueTarget = RealPathOf(cataloguePath, s.CatalogueInfo);
  return TCacheUpdate(std::move(state));
}

std::string TCacheUpdate::StartWriting() {
  TState& s = *state_;
  if (s.Writing) return {};
  if (s.InPlace()) {
    // Opened first: a data file that cannot be written fails the update before anything is made.
    s.Grown.emplace(output::TGrowingFile::Open(s.DataPath, s.DataInfo));
    // Grown since it was locked, by someone who ignored the lock: let go before anything is made.
    std::string refusal = NoRoomAt(s.DataPath, s.Grown->Size());
    if (!refusal.empty()) {
      s.Grown.reset();
      return refusal;
    }
    s.MadeOriginal = output::KeepOriginal(s.CatalogueTarget, s.Catalogue,
                                          static_cast<std::uint64_t>(s.CatalogueInfo.st_size));
  } else {
    const std::string& dir = s.Options.OutDir;
    output::MakeFolders(dir);
    s.OutFolder = output::OpenFolder(dir);
    output::LockOrRefuse(s.OutFolder, LOCK_EX, dir);
    const std::string names[] = {output::NameOf(s.CataloguePath), output::NameOf(s.DataPath)};
    for (const std::string& name : names) {
      // Neither target may be a file of the cache being read: replacing it would change the
      // original.
      struct stat there;
      if (::fstatat(s.OutFolder.Fd(), name.c_str(), &there, 0) == 0 &&
          (base::SameFile(there, s.CatalogueInfo) || base::SameFile(there, s.DataInfo))) {
        throw base::EFOpenError(dir + "/" + name);
      }
    }
    // An update in place of the cache that stands in the folder is kept out while it is replaced.
    s.OutDataLock = base::TFile(
        ::openat(s.OutFolder.Fd(), names[1].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (s.OutDataLock.IsOpen()) {
      struct stat there;
      if (::fstat(s.OutDataLock.Fd(), &there) == 0 && S_ISREG(there.st_mode)) {
        output::LockOrRefuse(s.OutDataLock, LOCK_EX, dir + "/" + names[1]);
      }
    }
    s.OutData.emplace(output::TReplacement::Begin(names[1], s.Inputs, output::TPathPolicy::Beneath,
                                                  s.OutFolder.Fd()));
    const auto size = static_cast<std::uint64_t>(s.DataInfo.st_size);
    output::CopyContents(s.Data, 0, size, s.OutData->File());
    s.OutSize = size;
  }
  s.Writing = true;
  return {};
}

TReplaceResult TCacheUpdate::Replace(std::size_t index, const TNewPayload& payload) {
  TState& s = *state_;
  if (s.Failed || s.Committed) {
    throw base::Exception("The update of \"" + s.CataloguePath + "\" has ended");
  }
  TReplaceResult result;
  if (index >= s.Textures.size() || s.Textures[index].Fragments.empty()) {
    s.Failed = true;
    throw base::ERangeError();
  }
  result.Fragment = s.Textures[index].Fragments[0];
  if (!payload.Changed) return result;
  if (payload.Stream.size() < 2 || payload.Stream.size() - 2 >= FieldLimit) {
    s.Failed = true;
    throw base::ERangeError();
  }
  result.Refusal = NoRoomAt(s.DataPath, s.End());
  if (result.Refused()) return result;

  s.Failed = true;  // until this payload is in: any error from here on ends the update
  result.Refusal = StartWriting();
  if (result.Refused()) {
    s.Failed = false;  // nothing was made: the update goes on
    return result;
  }
  const std::uint64_t offset = s.End();
  if (s.Grown) {
    s.Grown->Append(payload.Stream.data(), payload.Stream.size());
  } else {
    s.OutData->File().WriteExactlyAt(payload.Stream.data(), payload.Stream.size(), offset);
    s.OutSize += payload.Stream.size();
  }
  const TFragment old = result.Fragment;
  result.Fragment.Offset = static_cast<std::uint32_t>(offset);
  result.Fragment.PackedSize = static_cast<std::uint32_t>(payload.Stream.size() - 2);
  result.Fragment.UnpackedSize = payload.UnpackedSize;
  const TTexture& entry = s.Textures[index];
  const bool resized = payload.NewWidth != 0 || payload.NewHeight != 0;
  base::SizeTo([&] {
    s.Replaced.push_back({index, old, result.Fragment, entry.Width, entry.Height,
                          resized ? payload.NewWidth : entry.Width,
                          resized ? payload.NewHeight : entry.Height});
  });
  s.Failed = false;
  return result;
}

TCommitResult TCacheUpdate::Commit() {
  TState& s = *state_;
  if (s.Failed || s.Committed) {
    throw base::Exception("The update of \"" + s.CataloguePath + "\" has ended");
  }
  TCommitResult result;
  result.Catalogue =
      s.InPlace() ? s.CataloguePath : s.Options.OutDir + "/" + output::NameOf(s.CataloguePath);
  if (s.InPlace() && s.Replaced.empty()) {
    s.Committed = true;  // nothing opened for writing, nothing changed
    return result;
  }
  s.Failed = true;
  // The new first fragments, taken back unless the commit completes; then the data file is cut
  // back at once.
  for (const TState::TReplaced& r : s.Replaced) {
    s.Textures[r.Index].Fragments[0] = r.New;
    s.Textures[r.Index].Width = r.NewWidth;
    s.Textures[r.Index].Height = r.NewHeight;
  }
  struct TRestore {
    TState& State;
    ~TRestore() {
      if (!State.Failed || State.Committed) return;
      for (auto r = State.Replaced.rbegin(); r != State.Replaced.rend(); ++r) {
        State.Textures[r->Index].Fragments[0] = r->Old;
        State.Textures[r->Index].Width = r->OldWidth;
        State.Textures[r->Index].Height = r->OldHeight;
      }
      if (State.Grown) State.Grown->CutBack();
    }
  } restore{s};
  result.FolderSyncError = s.InPlace() ? CommitInPlace() : CommitBeneath();
  s.Failed = false;
  return result;
}

// The order of the steps is what keeps the invariants of the header; each step says which.
int TCacheUpdate::CommitInPlace() {
  TState& s = *state_;
  // 1. The payloads reach the device before any catalogue names them (3).
  s.Grown->Sync();
  // 2. The new catalogue, complete and synced, in a temporary file beside the old one (2).
  RequireUnreplaced(s.CatalogueTarget, s.CatalogueInfo);
  output::TFilesBeingRead dataFile;  // the catalogue is the very file replaced here
  dataFile.Add(s.DataInfo);
  output::TReplacement next =
      output::TReplacement::Begin(s.CatalogueTarget, dataFile, output::TPathPolicy::AsGiven);
  s.WriteCatalogueInto(next);
  const base::TFile folder = output::OpenFolder(output::FolderOf(s.CatalogueTarget));
  // 3. The rename; from its start nothing cuts the data file back (5).
  RequireUnreplaced(s.CatalogueTarget, s.CatalogueInfo);
  s.Grown->KeepIfCompleted([&] { next.Commit(); });
  s.Committed = true;
  // 4. The rename reaches the device (3); a failure here cannot undo it.
  return output::TrySyncFolder(folder);
}

int TCacheUpdate::CommitBeneath() {
  TState& s = *state_;
  StartWriting();  // a new cache in the folder, also when nothing changed; never refused here
  const std::string catalogueName = output::NameOf(s.CataloguePath);
  // 1. The data file, complete and synced, in its temporary file.
  s.OutData->File().Sync();
  s.OutData->Finish();
  // 2. The catalogue, complete and synced, in its temporary file.
  output::TReplacement next = output::TReplacement::Begin(
      catalogueName, s.Inputs, output::TPathPolicy::Beneath, s.OutFolder.Fd());
  s.WriteCatalogueInto(next);
  // 3. The folder's old catalogue goes first: it may name payloads that the old data file held.
  if (::unlinkat(s.OutFolder.Fd(), catalogueName.c_str(), 0) != 0 && errno != ENOENT) {
    throw base::EFOpenError(s.Options.OutDir + "/" + catalogueName, errno);
  }
  output::SyncFolder(s.OutFolder);
  // 4. The data file, then the catalogue that names it; then the renames reach the device.
  s.OutData->Commit();
  next.Commit();
  s.Committed = true;
  return output::TrySyncFolder(s.OutFolder);
}

}  // namespace cache
