#include "cache/cache_update.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "cache/catalogue_write.h"
#include "cache/free_space.h"
#include "cache/originals.h"
#include "cache/payload.h"
#include "output/replacement.h"

namespace cache {
namespace {

// The catalogue at `path` is still the file that was read: nobody put another in its place, nor
// wrote into it (its size and change time are as read), so the new catalogue loses no change.
void RequireUnreplaced(const std::string& path, const struct stat& read) {
  struct stat now;
  if (::stat(path.c_str(), &now) != 0) throw base::EFOpenError(path, errno);
  if (!base::SameFile(now, read) || !S_ISREG(now.st_mode) || now.st_size != read.st_size ||
      now.st_ctim.tv_sec != read.st_ctim.tv_sec || now.st_ctim.tv_nsec != read.st_ctim.tv_nsec) {
    throw base::EFOpenError(path);
  }
}

// The data path still names the file that grew: a file put in its place (a copy renamed over it,
// even of the same bytes) lacks the payloads the new catalogue would name.
void RequireSameData(const std::string& path, const struct stat& locked) {
  struct stat now;
  if (::stat(path.c_str(), &now) != 0) throw base::EFOpenError(path, errno);
  if (!base::SameFile(now, locked)) throw base::EFOpenError(path);
}

// What TGrowingFile::Open finds, found without opening the file for writing: the file at `path`,
// which must still be the regular file `expected` describes and writable; its size now.
std::uint64_t WritableSizeOf(const std::string& path, const struct stat& expected) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    throw base::EFOpenError(path, errno);
  }
  struct stat now;
  if (::stat(path.c_str(), &now) != 0) throw base::EFOpenError(path, errno);
  if (!base::SameFile(now, expected) || !S_ISREG(now.st_mode)) throw base::EFOpenError(path);
  return static_cast<std::uint64_t>(now.st_size);
}

// Whether a file can be made in the folder `path`; the errno where it cannot, or 0.
int CannotMakeIn(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// Offsets are signed 32-bit on disk: a payload that begins past them could never be read. The
// refusal of a payload that would begin at `offset`, or nothing when it fits.
// In place, the refusal adds that a compact copy elsewhere has room.
std::string NoRoomAt(const std::string& dataPath, std::uint64_t offset, bool inPlace) {
  if (offset < FieldLimit) return {};
  return "Data file \"" + dataPath + "\" has no room for another payload: it would begin at byte " +
         base::Decimal(static_cast<std::int64_t>(offset)) +
         ", past the last offset a fragment can hold (" +
         base::Decimal(static_cast<std::int64_t>(FieldLimit - 1)) + ")" +
         (inPlace ? "; --cache-out=DIR writes a compact copy" : "");
}

// Why a cache in `state` is taken as the original as it stands.
TNewOriginal NewOriginalOf(TOriginState state) noexcept {
  switch (state) {
    case TOriginState::Replaced:
      return TNewOriginal::Replaced;
    case TOriginState::EarlierBackup:
      return TNewOriginal::EarlierBackup;
    case TOriginState::LostBackup:
      return TNewOriginal::LostBackup;
    default:
      return TNewOriginal::None;
  }
}

// Runs `step` on the file `name` beneath the output folder `dir`. Its open errors name the folder
// too, so that they cannot be read as the original's.
template <typename Step>
void Beneath(const std::string& dir, const std::string& name, Step&& step) {
  try {
    step();
  } catch (const base::EFOpenError& e) {
    throw base::EFOpenError(dir + "/" + name, e.SystemError());
  }
}

// The fragments' bytes of the textures before `end` copied to the compact data file, in catalogue
// order; runs that follow each other in the source go in one copy.
class TCompactCopy {
 public:
  std::uint64_t Size() const noexcept { return size_; }

  // Where a copy of the fragment `f` of the source (of `sourceSize` bytes) lies in the new file:
  // a fragment named twice is copied once. One that the source cuts short (it runs past its end)
  // is fragment `k` of texture `texture`, placed by Finish: until then its offset is the source's.
  TFragment Copy(const TFragment& f, std::uint64_t sourceSize, std::size_t texture, std::size_t k) {
    const std::uint64_t length = std::uint64_t{f.PackedSize} + 2;
    if (f.Offset + length > sourceSize) {
      base::SizeTo([&] { cutShort_.emplace_back(texture, k); });
      tailFrom_ = std::min<std::uint64_t>(tailFrom_, f.Offset);
      return f;
    }
    const auto key = std::make_pair(std::uint64_t{f.Offset}, length);
    if (const auto found = copied_.find(key); found != copied_.end()) {
      TFragment again = f;
      again.Offset = static_cast<std::uint32_t>(found->second);
      return again;
    }
    if (size_ >= FieldLimit) throw base::ERangeError();
    if (runLength_ > 0 && runFrom_ + runLength_ != f.Offset) Flush();
    if (runLength_ == 0) runFrom_ = f.Offset;
    runLength_ += length;
    TFragment moved = f;
    moved.Offset = static_cast<std::uint32_t>(size_);
    base::SizeTo([&] { copied_.emplace(key, size_); });
    size_ += length;
    return moved;
  }
  // Bytes written meanwhile by the caller at the end (a new payload).
  void Wrote(std::uint64_t count) noexcept { size_ += count; }
  void Bind(base::TFile* from, base::TFile* to) noexcept {
    from_ = from;
    to_ = to;
  }
  // Copies the run so far: before the caller writes at the end, and at the end. Unbound (a dry
  // update), only the sizes are kept.
  void Flush() {
    if (runLength_ > 0 && to_ != nullptr) {
      output::CopyContents(*from_, runFrom_, runLength_, *to_);
    }
    runLength_ = 0;
  }
  // After the last copy, the fragments the source cuts short, in `out`: the source's bytes from
  // the first of them to its end go last, once, so each runs past the new file's end by as many
  // bytes as past the source's. Its export fails as it did, and reads no other fragment's bytes.
  void Finish(std::vector<TFragmentList>& out, std::uint64_t sourceSize) {
    Flush();
    if (cutShort_.empty()) return;
    if (size_ >= FieldLimit) throw base::ERangeError();
    const std::uint64_t from = std::min(tailFrom_, sourceSize);
    if (to_ != nullptr && sourceSize > from) {
      output::CopyContents(*from_, from, sourceSize - from, *to_);
    }
    const std::uint64_t start = size_;
    size_ += sourceSize - from;
    for (const auto& [texture, k] : cutShort_) {
      TFragment& f = out[texture][k];
      const std::uint64_t at = start + (f.Offset - from);
      // One without its stream header fails at any offset past the end; one with it must keep it.
      if (at >= FieldLimit && std::uint64_t{f.Offset} + 2 <= sourceSize) {
        throw base::ERangeError();
      }
      f.Offset = static_cast<std::uint32_t>(std::min<std::uint64_t>(at, UINT32_MAX));
    }
    cutShort_.clear();
  }

 private:
  base::TFile* from_ = nullptr;
  base::TFile* to_ = nullptr;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> copied_;
  std::vector<std::pair<std::size_t, std::size_t>> cutShort_;  // texture, fragment
  std::uint64_t tailFrom_ = UINT64_MAX;  // where the first fragment cut short begins
  std::uint64_t runFrom_ = 0;
  std::uint64_t runLength_ = 0;
  std::uint64_t size_ = 0;
};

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
  TNewOriginal NewOriginal = TNewOriginal::None;
  std::string KeptAside;  // the backup's name aside, beside the catalogue's target
  bool Failed = false;    // a failure ended the update
  bool Committed = false;

  // In place.
  TOrigins Origins;
  bool OriginsRead = false;
  std::uint64_t OriginalLength = 0;
  std::vector<output::TByteRange> OldRanges;  // what the catalogue read names past OriginalLength
  std::uint64_t BackupEnd = 0;                // where the last byte the backup names ends
  TFreeSpace Free;
  output::TOriginalRecord Record;  // as written before the first change
  std::optional<output::TGrowingFile> Grown;
  std::uint64_t DrySize = 0;  // a dry update in place: where the data file would end by now
  // With an output folder. The folder is declared first: the temporary file lies in it.
  base::TFile OutFolder;    // holds the folder's lock
  base::TFile OutDataLock;  // the data file that stood in the folder, locked
  std::optional<output::TReplacement> OutData;
  TCompactCopy Compact;
  std::size_t Flushed = 0;                  // the textures before this one are in the new file
  std::vector<TFragmentList> OutFragments;  // their fragments there

  bool InPlace() const noexcept { return Options.OutDir.empty(); }
  bool Dry() const noexcept { return Options.Dry; }
  void ReadFreeSpace();
  void TakeOrigins();
  void TakeOriginsDry();
  void StartWritingBeneathDry();
  std::uint64_t CatalogueSize() const noexcept {
    return static_cast<std::uint64_t>(CatalogueInfo.st_size);
  }
  // The new catalogue, the bytes after the old one's last entry kept, complete and synced, and
  // its digest.
  output::TDigest WriteCatalogueInto(output::TReplacement& next,
                                     const std::vector<TTexture>& textures) {
    WriteCatalogue(next.File(), textures);
    if (CatalogueSize() > EntriesEnd) {
      output::CopyContents(Catalogue, EntriesEnd, CatalogueSize() - EntriesEnd, next.File());
    }
    next.File().Sync();
    struct stat written;
    if (::fstat(next.File().Fd(), &written) != 0) throw base::EWriteError(errno);
    const output::TDigest digest =
        output::DigestOf(next.File(), static_cast<std::uint64_t>(written.st_size));
    next.Finish();
    return digest;
  }
  std::uint64_t End() const noexcept {
    if (Grown) return Grown->Size();
    if (OutData) return Compact.Size();
    if (Dry()) return InPlace() ? DrySize : Compact.Size();
    return static_cast<std::uint64_t>(DataInfo.st_size);
  }
  // Beneath a folder: the textures before `end` into the new data file, as they are.
  void FlushTo(std::size_t end) {
    const auto sourceSize = static_cast<std::uint64_t>(DataInfo.st_size);
    for (; Flushed < end; ++Flushed) {
      TFragmentList& out = OutFragments[Flushed];
      for (std::size_t k = 0; k < out.size(); ++k) {
        out[k] = Compact.Copy(out[k], sourceSize, Flushed, k);
      }
    }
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
TNewOriginal TCacheUpdate::NewOriginal() const noexcept { return state_->NewOriginal; }
std::string TCacheUpdate::BackupPath() const {
  return BackupShownFor(state_->CataloguePath, state_->CatalogueTarget);
}

std::string TCacheUpdate::KeptAsidePath() const {
  const std::string suffix =
      state_->KeptAside.substr(output::BackupPathOf(state_->CatalogueTarget).size());
  return BackupPath() + suffix;
}

TCacheUpdate TCacheUpdate::Begin(const std::string& cataloguePath, const std::string& dataPath,
                                 const TCacheUpdateOptions& options) {
  auto state = std::make_unique<TState>();
  TState& s = *state;
  s.CataloguePath = cataloguePath;
  s.DataPath = dataPath;
  s.Options = options;
  // In place the data file grows: one update at a time. Written elsewhere it is only read: any
  // number of those, but none while an update in place runs.
  // A dry update writes nothing: it shares the lock, as a reading run does.
  const int lock = s.InPlace() && !options.Dry ? LOCK_EX : LOCK_SH;
  s.Data = output::OpenLocked(dataPath, lock, options.Lock, &s.DataInfo);
  s.DrySize = static_cast<std::uint64_t>(s.DataInfo.st_size);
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
  s.EntriesEnd = cache::CatalogueSize(s.Textures);
  if (s.InPlace()) s.CatalogueTarget = RealPathOf(cataloguePath, s.CatalogueInfo);
  return TCacheUpdate(std::move(state));
}

// At the first changed payload: an update that changes nothing reads no more than the catalogue.
void TCacheUpdate::TState::ReadFreeSpace() {
  if (OriginsRead) return;
  OriginsRead = true;
  Origins = ReadOrigins(CatalogueTarget, Catalogue, CatalogueSize(), Data, DataInfo);
  const auto size = static_cast<std::uint64_t>(DataInfo.st_size);
  const bool recorded = Origins.State == TOriginState::Recorded;
  // Anything but a cache as the tool left it is taken as the original at the first change: then
  // nothing past its end is free.
  OriginalLength = recorded ? Origins.Record.DataLength : size;
  std::vector<output::TByteRange> named;
  AddNamedRanges(Textures, named);
  OldRanges = Past(OriginalLength, named);
  if (!recorded) return;
  std::vector<output::TByteRange> backupRanges;
  if (Origins.RemakeBackup) {
    backupRanges = named;  // the catalogue in place is the original
  } else {
    std::vector<TTexture> backup;
    TNameStore backupNames;
    ReadCatalogue(output::BackupPathOf(CatalogueTarget), backup, backupNames);
    AddNamedRanges(backup, backupRanges);
  }
  BackupEnd = EndOf(backupRanges);
  named.insert(named.end(), backupRanges.begin(), backupRanges.end());
  named.insert(named.end(), Origins.Record.Grace.begin(), Origins.Record.Grace.end());
  Free = TFreeSpace::Between(OriginalLength, size, std::move(named));
}

// Before the first byte goes into the data file, the backup and the record say what the original
// is and that an update may write from now on; the order keeps the pair readable at every step.
void TCacheUpdate::TState::TakeOrigins() {
  const std::string backupPath = output::BackupPathOf(CatalogueTarget);
  const std::string recordPath = output::RecordPathOf(CatalogueTarget);
  const TOriginState state = Origins.State;
  if (state == TOriginState::Recorded) {
    Record = Origins.Record;
    // The catalogue in place may be the one a stopped update had renamed without telling the
    // record; this update's Renaming takes that field's place, so it becomes the one written.
    Record.Written = Origins.Catalogue;
    Record.Renaming.reset();
    // The catalogue in place is the original (the record says so): its copy first.
    if (Origins.RemakeBackup) output::ReplaceOriginal(CatalogueTarget, Catalogue, CatalogueSize());
    std::vector<output::TByteRange> grace = Record.Grace;
    grace.insert(grace.end(), OldRanges.begin(), OldRanges.end());
    Record.Grace = Past(OriginalLength, std::move(grace));
    Record.Pending = true;
    output::WriteRecord(recordPath, Record);
    return;
  }
  // The cache as it stands is the original. The record comes first: a backup that disagrees
  // with it while the catalogue in place is the recorded original is made again from that.
  struct stat now;
  if (::fstat(Data.Fd(), &now) != 0) throw base::EFOpenError(DataPath, errno);
  Record = RecordOfOriginals(Origins.Catalogue, Data, now);
  Record.Pending = true;
  if (state == TOriginState::EarlierBackup) KeptAside = output::KeepAlsoAs(backupPath, ".earlier");
  // The record of a lost backup still tells what the tool wrote: kept, never overwritten.
  if (state == TOriginState::LostBackup) KeptAside = output::KeepAlsoAs(recordPath, ".earlier");
  output::WriteRecord(recordPath, Record);
  switch (state) {
    case TOriginState::Untouched:
      MadeOriginal = output::KeepOriginal(CatalogueTarget, Catalogue, CatalogueSize());
      break;
    case TOriginState::EarlierBackup:
    case TOriginState::Replaced:
    case TOriginState::LostBackup:
      output::ReplaceOriginal(CatalogueTarget, Catalogue, CatalogueSize());
      MadeOriginal = true;
      NewOriginal = NewOriginalOf(state);
      break;
    default:
      break;  // BackupOnly: the backup is the catalogue's copy already
  }
}

// What TakeOrigins would decide, and the first error it would meet in a folder that takes no new
// file (the errno its first write there would get), with nothing written.
void TCacheUpdate::TState::TakeOriginsDry() {
  const std::string backupPath = output::BackupPathOf(CatalogueTarget);
  const TOriginState state = Origins.State;
  const int error = CannotMakeIn(output::FolderOf(CatalogueTarget));
  if (state == TOriginState::Recorded) {
    Record = Origins.Record;
    if (error == 0) return;
    if (Origins.RemakeBackup) throw base::EFOpenError(backupPath, error);
    throw base::EWriteError(error);  // the record's temporary file
  }
  if (state == TOriginState::EarlierBackup || state == TOriginState::LostBackup) {
    KeptAside = output::FreeNameFor(
        state == TOriginState::EarlierBackup ? backupPath : output::RecordPathOf(CatalogueTarget),
        ".earlier");
    if (error != 0) throw base::EFOpenError(KeptAside, error);
  }
  if (error != 0) throw base::EWriteError(error);
  switch (state) {
    case TOriginState::Untouched: {
      struct stat there;
      MadeOriginal = ::lstat(backupPath.c_str(), &there) != 0;
      break;
    }
    case TOriginState::EarlierBackup:
    case TOriginState::Replaced:
    case TOriginState::LostBackup:
      MadeOriginal = true;
      NewOriginal = NewOriginalOf(state);
      break;
    default:
      break;
  }
}

// What StartWriting beneath the output folder would refuse, with nothing made: a folder that
// cannot be made, or a target that is one of the cache's files.
void TCacheUpdate::TState::StartWritingBeneathDry() {
  const std::string& dir = Options.OutDir;
  const base::TFile folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.IsOpen()) {
    // Made with its parents where the nearest folder that stands takes a new one; else the open
    // after the making fails as this one did.
    const int error = errno;
    std::string above = dir;
    while (error == ENOENT && above != output::FolderOf(above)) {
      above = output::FolderOf(above);
      struct stat there;
      if (::stat(above.c_str(), &there) != 0) continue;
      if (S_ISDIR(there.st_mode) && CannotMakeIn(above) == 0) return;
      break;
    }
    throw base::EFOpenError(dir, error);
  }
  if (const int error = CannotMakeIn(dir)) {
    throw base::EFOpenError(dir + "/" + output::NameOf(DataPath), error);
  }
  for (const std::string& name : {output::NameOf(CataloguePath), output::NameOf(DataPath)}) {
    struct stat there;
    if (::fstatat(folder.Fd(), name.c_str(), &there, 0) == 0 &&
        (base::SameFile(there, CatalogueInfo) || base::SameFile(there, DataInfo))) {
      throw base::EFOpenError(dir + "/" + name);
    }
  }
}

std::string TCacheUpdate::StartWriting() {
  TState& s = *state_;
  if (s.Writing) return {};
  if (s.Dry()) {
    if (s.InPlace()) {
      const std::uint64_t size = WritableSizeOf(s.DataPath, s.DataInfo);
      std::string refusal = NoRoomAt(s.DataPath, size, true);
      if (!refusal.empty()) return refusal;
      if (size != static_cast<std::uint64_t>(s.DataInfo.st_size)) s.Free = TFreeSpace();
      s.DrySize = size;
      s.TakeOriginsDry();
    } else {
      s.StartWritingBeneathDry();
      base::SizeTo([&] {
        s.OutFragments.reserve(s.Textures.size());
        for (const TTexture& texture : s.Textures) s.OutFragments.push_back(texture.Fragments);
      });
    }
    s.Writing = true;
    return {};
  }
  if (s.InPlace()) {
    // Opened first: a data file that cannot be written fails the update before anything is made.
    s.Grown.emplace(output::TGrowingFile::Open(s.DataPath, s.DataInfo));
    // Grown since it was locked, by someone who ignored the lock: let go before anything is made.
    std::string refusal = NoRoomAt(s.DataPath, s.Grown->Size(), true);
    if (!refusal.empty()) {
      s.Grown.reset();
      return refusal;
    }
    // Bytes that writer added are nobody's to reuse.
    if (s.Grown->Size() != static_cast<std::uint64_t>(s.DataInfo.st_size)) s.Free = TFreeSpace();
    s.TakeOrigins();
  } else {
    const std::string& dir = s.Options.OutDir;
    output::MakeFolders(dir);
    s.OutFolder = output::OpenFolder(dir);
    output::Lock(s.OutFolder, LOCK_EX, s.Options.Lock, dir);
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
        // A reader of that cache (-l, -e) holds it shared: waited for as an update in place is.
        output::Lock(s.OutDataLock, LOCK_EX, s.Options.Lock, dir + "/" + names[1]);
      }
    }
    Beneath(dir, names[1], [&] {
      s.OutData.emplace(output::TReplacement::Begin(
          names[1], s.Inputs, output::TPathPolicy::Beneath, s.OutFolder.Fd()));
    });
    base::SizeTo([&] {
      s.OutFragments.reserve(s.Textures.size());
      for (const TTexture& texture : s.Textures) s.OutFragments.push_back(texture.Fragments);
    });
    s.Compact.Bind(&s.Data, &s.OutData->File());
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
  if (index >= s.Textures.size() || s.Textures[index].Fragments.empty() ||
      (!s.InPlace() && index < s.Flushed)) {
    s.Failed = true;
    throw base::ERangeError();
  }
  result.Fragment = s.Textures[index].Fragments[0];
  if (!payload.Changed) return result;
  if (payload.Stream.size() < 2 || payload.Stream.size() - 2 >= FieldLimit) {
    s.Failed = true;
    throw base::ERangeError();
  }
  const std::uint64_t size = payload.Stream.size();
  if (s.InPlace()) {
    s.ReadFreeSpace();
    const std::optional<std::uint64_t> free = s.Free.Peek(size);
    result.Refusal = NoRoomAt(s.DataPath, free ? *free : s.End(), true);
    if (result.Refused()) return result;
  }

  s.Failed = true;  // until this payload is in: any error from here on ends the update
  const bool first = !s.Writing;
  result.Refusal = StartWriting();
  if (result.Refused()) {
    s.Failed = false;  // nothing was made: the update goes on
    return result;
  }
  result.TookOriginal = first && s.NewOriginal != TNewOriginal::None;
  std::uint64_t offset = 0;
  if (s.Dry() && s.InPlace()) {
    const std::optional<std::uint64_t> free = s.Free.Take(size);
    offset = free ? *free : s.End();
    if (!free) s.DrySize += size;
  } else if (s.Grown) {
    const std::optional<std::uint64_t> free = s.Free.Take(size);
    offset = free ? *free : s.End();
    if (free) {
      s.Grown->WriteInto(payload.Stream.data(), size, offset);
    } else {
      s.Grown->Append(payload.Stream.data(), size);
    }
  } else {
    s.FlushTo(index);
    offset = s.End();
    result.Refusal = NoRoomAt(s.DataPath, offset, false);
    if (result.Refused()) {
      s.Failed = false;  // the texture goes into the new file as it is
      return result;
    }
    s.Compact.Flush();
    if (!s.Dry()) {
      iovec part{const_cast<std::uint8_t*>(payload.Stream.data()), payload.Stream.size()};
      s.OutData->File().WriteExactly(&part, 1);
    }
    s.Compact.Wrote(size);
  }
  const TFragment old = result.Fragment;
  result.Fragment.Offset = static_cast<std::uint32_t>(offset);
  result.Fragment.PackedSize = static_cast<std::uint32_t>(size - 2);
  result.Fragment.UnpackedSize = payload.UnpackedSize;
  if (!s.InPlace()) {
    // Its first fragment is the new payload, the others are copied after it.
    TFragmentList& out = s.OutFragments[index];
    out[0] = result.Fragment;
    const auto sourceSize = static_cast<std::uint64_t>(s.DataInfo.st_size);
    for (std::size_t k = 1; k < out.size(); ++k) {
      out[k] = s.Compact.Copy(out[k], sourceSize, index, k);
    }
    s.Flushed = index + 1;
  }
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
  if (s.Dry()) {
    CommitDry();
  } else {
    result.FolderSyncError = s.InPlace() ? CommitInPlace() : CommitBeneath();
  }
  s.Failed = false;
  return result;
}

// The checks of the commit before its rename, and the catalogue it would write, in memory.
void TCacheUpdate::CommitDry() {
  TState& s = *state_;
  if (s.InPlace()) {
    RequireUnreplaced(s.CatalogueTarget, s.CatalogueInfo);
    RequireSameData(s.DataPath, s.DataInfo);
    for (const TState::TReplaced& r : s.Replaced) s.Textures[r.Index].Fragments[0] = r.New;
  } else {
    StartWriting();  // a new cache in the folder, also when nothing changed
    s.FlushTo(s.Textures.size());
    s.Compact.Finish(s.OutFragments, static_cast<std::uint64_t>(s.DataInfo.st_size));
    base::SizeTo([&] {
      for (std::size_t k = 0; k < s.Textures.size(); ++k) {
        s.Textures[k].Fragments = s.OutFragments[k];
      }
    });
  }
  for (const TState::TReplaced& r : s.Replaced) {
    s.Textures[r.Index].Width = r.NewWidth;
    s.Textures[r.Index].Height = r.NewHeight;
  }
  s.Committed = true;
}

// The order of the steps is what keeps the invariants of the header; each step says which.
int TCacheUpdate::CommitInPlace() {
  TState& s = *state_;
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
  // 1. The payloads reach the device before any catalogue names them (3).
  s.Grown->Sync();
  // 2. The new catalogue, complete and synced, in a temporary file beside the old one (2).
  RequireUnreplaced(s.CatalogueTarget, s.CatalogueInfo);
  output::TFilesBeingRead dataFile;  // the catalogue is the very file replaced here
  dataFile.Add(s.DataInfo);
  output::TReplacement next =
      output::TReplacement::Begin(s.CatalogueTarget, dataFile, output::TPathPolicy::AsGiven);
  const output::TDigest digest = s.WriteCatalogueInto(next, s.Textures);
  const base::TFile folder = output::OpenFolder(output::FolderOf(s.CatalogueTarget));
  // 3. The record knows the catalogue about to be renamed, so that the next run takes it for the
  //    tool's own (10).
  output::TOriginalRecord record = s.Record;
  record.Renaming = digest;
  output::WriteRecord(output::RecordPathOf(s.CatalogueTarget), record);
  // 4. The rename; from its start nothing cuts the data file back (5).
  RequireUnreplaced(s.CatalogueTarget, s.CatalogueInfo);
  RequireSameData(s.DataPath, s.DataInfo);
  s.Grown->KeepIfCompleted([&] { next.Commit(); });
  s.Committed = true;
  // 5. The rename reaches the device (3); a failure here cannot undo it.
  const int folderError = output::TrySyncFolder(folder);
  // 6. The data file ends after its last byte that the new catalogue, the old one (the next
  //    round's grace) or the backup names (12), and the record tells what was written (10). Both
  //    may fail without harm: the pending record still takes these files for the tool's own, and
  //    a longer data file only holds free bytes.
  std::vector<output::TByteRange> named;
  AddNamedRanges(s.Textures, named);
  const std::uint64_t keep =
      std::max({s.OriginalLength, EndOf(named), EndOf(s.OldRanges), s.BackupEnd});
  struct stat trimmed;
  if (s.Grown->TrimAfterKeeping(keep, trimmed) == 0) {
    record.Written = digest;
    record.WrittenSize = static_cast<std::uint64_t>(trimmed.st_size);
    record.WrittenModifiedNs = output::ModifiedNs(trimmed);
    record.Pending = false;
    record.Renaming.reset();
    record.Grace = s.OldRanges;
    output::TryWriteRecord(output::RecordPathOf(s.CatalogueTarget), record);
  }
  return folderError;
}

int TCacheUpdate::CommitBeneath() {
  TState& s = *state_;
  StartWriting();  // a new cache in the folder, also when nothing changed; never refused here
  const std::string catalogueName = output::NameOf(s.CataloguePath);
  // 1. The data file, complete and synced, in its temporary file: every fragment the catalogue
  //    names, in catalogue order.
  s.FlushTo(s.Textures.size());
  s.Compact.Finish(s.OutFragments, static_cast<std::uint64_t>(s.DataInfo.st_size));
  s.OutData->File().Sync();
  s.OutData->Finish();
  // 2. The catalogue, complete and synced, in its temporary file.
  std::vector<TTexture> written;
  base::SizeTo([&] {
    written = s.Textures;
    for (std::size_t k = 0; k < written.size(); ++k) written[k].Fragments = s.OutFragments[k];
  });
  for (const TState::TReplaced& r : s.Replaced) {
    written[r.Index].Width = r.NewWidth;
    written[r.Index].Height = r.NewHeight;
  }
  std::optional<output::TReplacement> next;
  Beneath(s.Options.OutDir, catalogueName, [&] {
    next.emplace(output::TReplacement::Begin(catalogueName, s.Inputs, output::TPathPolicy::Beneath,
                                             s.OutFolder.Fd()));
  });
  s.WriteCatalogueInto(*next, written);
  // 3. The folder's old catalogue goes first: it may name payloads that the old data file held.
  if (::unlinkat(s.OutFolder.Fd(), catalogueName.c_str(), 0) != 0 && errno != ENOENT) {
    throw base::EFOpenError(s.Options.OutDir + "/" + catalogueName, errno);
  }
  output::SyncFolder(s.OutFolder);
  // 4. The data file, then the catalogue that names it; then the renames reach the device.
  Beneath(s.Options.OutDir, output::NameOf(s.DataPath), [&] { s.OutData->Commit(); });
  Beneath(s.Options.OutDir, catalogueName, [&] { next->Commit(); });
  s.Committed = true;
  s.Textures = std::move(written);
  return output::TrySyncFolder(s.OutFolder);
}

}  // namespace cache
