#include "output/replacement.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/errors.h"
#include "output/beneath.h"

namespace output {
namespace {

bool SameTarget(const TTarget& a, const TTarget& b) {
  if (a.Kind != b.Kind) return false;
  if (a.Kind == TTargetKind::Missing) return true;
  return base::SameFile(a.Status, b.Status) && a.Status.st_mode == b.Status.st_mode &&
         a.Status.st_uid == b.Status.st_uid && a.Status.st_gid == b.Status.st_gid;
}

// A descriptor of our own for the open file `fd` writes to, the same open file (its offset, its
// appending): unopened when `fd` is closed, not open for writing, or one of the inputs.
base::TFile WritingCopyOf(int fd, const TFilesBeingRead& inputs) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY) {
    return base::TFile();
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || inputs.Holds(st)) return base::TFile();
  return base::TFile(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

}  // namespace

TReplacement& TReplacement::operator=(TReplacement&& other) noexcept {
  if (this != &other) {
    Abandon();  // before the folder it lies in closes
    path_ = std::move(other.path_);
    root_ = other.root_;
    made_ = std::move(other.made_);
    folder_ = std::move(other.folder_);
    target_ = std::move(other.target_);
    inputs_ = other.inputs_;
    seen_ = other.seen_;
    direct_ = other.direct_;
    prepared_ = other.prepared_;
    keepExisting_ = other.keepExisting_;
    temp_ = std::move(other.temp_);
    file_ = std::move(other.file_);
    replaced_ = std::move(other.replaced_);
  }
  return *this;
}

TRefusal TReplacement::Resolve(const std::string& path, const TFilesBeingRead& inputs,
                               TPathPolicy policy, int root, TTurn turn, TTargetLook look,
                               TReplacement& into) {
  const bool inTurn = turn == TTurn::InTurn;
  into.path_ = path;
  into.root_ = policy == TPathPolicy::Beneath ? root : AT_FDCWD;
  into.inputs_ = inputs;
  const std::size_t slash = path.rfind('/');
  into.target_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (path.find('\0') != std::string::npos) return TRefusal::Unsafe;
  if (policy == TPathPolicy::AsGiven && inTurn) {
    // A name of an open descriptor as the user typed it stands for that descriptor, whatever
    // (if anything) the path holds.
    if (const std::optional<int> fd = DescriptorNamed(path)) {
      into.seen_.Kind = TTargetKind::Descriptor;
      into.seen_.Descriptor = *fd;
      return TRefusal::None;
    }
  }
  if (policy == TPathPolicy::Beneath && MayEscape(path)) return TRefusal::Unsafe;
  // A name without a folder lies in the root, which needs no descriptor of its own.
  if (slash != std::string::npos) {
    const std::string dir = path.substr(0, slash);
    errno = 0;
    into.folder_ =
        policy == TPathPolicy::Beneath
            ? OpenFolderBeneath(root, dir, inTurn, &into.made_)
            : base::TFile(::open(slash == 0 ? "/" : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // An unopened folder with errno 0 is the root itself.
    if (!into.folder_.IsOpen() && errno != 0) {
      return errno == EXDEV || errno == ELOOP ? TRefusal::Unsafe : TRefusal::NoFolder;
    }
  }
  if (into.target_.empty()) return TRefusal::NotReplaceable;
  if (look == TTargetLook::TakeForMissing) return TRefusal::None;  // seen_ stays Missing
  into.seen_ = InspectTarget(into.Folder(), into.target_.c_str(), into.inputs_);
  switch (into.seen_.Kind) {
    case TTargetKind::Refused:
      return TRefusal::NotReplaceable;
    case TTargetKind::Special:
      // A device or pipe cannot be replaced by a file without harm; only a path the user named
      // is written in place.
      return policy == TPathPolicy::AsGiven && inTurn ? TRefusal::None : TRefusal::Special;
    case TTargetKind::Descriptor:
      // A name of an open descriptor is written to when the user gave it; anywhere else it is a
      // link like any other, replaced itself.
      if (policy != TPathPolicy::AsGiven || !inTurn) into.seen_.Kind = TTargetKind::Link;
      return TRefusal::None;
    default:
      return TRefusal::None;
  }
}

bool TReplacement::StartTemporary() {
  temp_ = TTempFile::Create(Folder());
  if (!temp_.IsOpen()) return false;
  if (seen_.Kind != TTargetKind::Regular) return true;
  // The new file takes the old one's owner, group and bits, each time from the file itself: a
  // default ACL of the folder, the umask or a set-group-ID folder may give the new one others.
  const struct stat& old = seen_.Status;
  struct stat now;
  const int fd = temp_.File().Fd();
  if (::fstat(fd, &now) != 0) return true;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    // Only root may give a file away; an owner may still set a group it belongs to.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
      // Neither is allowed: the file stays the writer's, as a new one would.
    }
  }
  // After the owner: a change of owner clears the set-ID bits.
  if ((now.st_mode & 07777) != (old.st_mode & 07777) || now.st_uid != old.st_uid ||
      now.st_gid != old.st_gid) {
    ::fchmod(fd, old.st_mode & 07777);
  }
  return true;
}

TReplacement TReplacement::Begin(const std::string& path, const TFilesBeingRead& inputs,
                                 TPathPolicy policy, int root, TExisting existing) {
  TReplacement r;
  const TRefusal refusal = Resolve(path, inputs, policy, root, TTurn::InTurn, TTargetLook::Look, r);
  // As in Prepare: only a folder that could not be had leaves the errno of a failed call.
  if (refusal == TRefusal::NoFolder) throw base::EFOpenError(path, errno);
  if (refusal != TRefusal::None) throw base::EFOpenError(path);
  if (existing == TExisting::Keep) {
    if (r.seen_.Kind != TTargetKind::Missing) throw base::EFOpenError(path, EEXIST);
    r.keepExisting_ = true;
  }
  if (r.seen_.Kind == TTargetKind::Special || r.seen_.Kind == TTargetKind::Descriptor) {
    // Through a descriptor's name the bytes go into that descriptor itself, never into what its
    // path would open now: where the shell's ">" or ">>" put them, or into a pipe or socket.
    if (r.seen_.Kind == TTargetKind::Descriptor) {
      r.file_ = WritingCopyOf(r.seen_.Descriptor, r.inputs_);
      if (!r.file_.IsOpen()) throw base::EFOpenError(path);
    } else {
      r.file_ =
          base::TFile(::openat(r.Folder(), r.target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
      if (!r.file_.IsOpen()) throw base::EFOpenError(path, errno);
    }
    r.direct_ = true;
    return r;
  }
  if (!r.StartTemporary()) throw base::EFOpenError(path, errno);
  return r;
}

TPrepared TReplacement::Prepare(const std::string& path, const TFilesBeingRead& inputs, int root,
                                bool freshRoot, TExisting existing) {
  TPrepared prepared;
  TReplacement r;
  {
    // A folder that an export in turn made may have to go again, which a temporary file in it
    // would keep from happening: ahead of its turn such a folder counts as not made yet.
    const TFolderChangeBlock noFolderChanges;
    // In a fresh root a missing name is the rule, and a look at one is no free lookup: on tmpfs
    // it takes the folder's lock each time, shared, and mixing those with the creations and
    // renames that take it whole puts every thread to sleep in turn.
    prepared.Refusal =
        Resolve(path, inputs, TPathPolicy::Beneath, root, TTurn::Ahead,
                freshRoot ? TTargetLook::TakeForMissing : TTargetLook::Look, r);
    if (prepared.Refusal == TRefusal::NoFolder) prepared.Error = errno;
    if (prepared.Refusal == TRefusal::None && r.folder_.IsOpen() && IsProvisional(r.folder_.Fd())) {
      prepared.Refusal = TRefusal::NoFolder;
      prepared.Error = ENOENT;
    }
    if (prepared.Refusal == TRefusal::None && existing == TExisting::Keep &&
        r.seen_.Kind != TTargetKind::Missing) {
      prepared.Refusal = TRefusal::Exists;
    }
    if (prepared.Refusal != TRefusal::None) return prepared;
    if (!r.StartTemporary()) {
      prepared.Refusal = TRefusal::NoTemporary;
      prepared.Error = errno;
      return prepared;
    }
  }
  if (r.seen_.Kind == TTargetKind::Regular) {
    // Whatever stands there at the commit is replaced all the same; this only moves work.
    r.replaced_ =
        base::TFile(::openat(r.Folder(), r.target_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  r.prepared_ = true;
  prepared.Output.emplace(std::move(r));
  return prepared;
}

bool TReplacement::StillValid() const {
  if (direct_ || temp_.Name().empty()) return false;
  if (folder_.IsOpen()) {
    const base::TFile folder = OpenFolderBeneath(root_, path_.substr(0, path_.rfind('/')), false);
    struct stat now;
    struct stat then;
    if (!folder.IsOpen() || ::fstat(folder.Fd(), &now) != 0 || ::fstat(folder_.Fd(), &then) != 0 ||
        !base::SameFile(now, then)) {
      return false;
    }
  }
  // A missing target is checked by the commit itself, in the same step as the rename: a look
  // here costs a lookup under the folder's lock, on the thread that commits one at a time.
  if (prepared_ && seen_.Kind == TTargetKind::Missing) return true;
  return SameTarget(seen_, InspectTarget(Folder(), target_.c_str(), inputs_));
}

bool TReplacement::RenameToMissing() {
  if (temp_.RenameToMissing(target_)) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot rename on that condition: a look, then the plain rename.
  if (InspectTarget(Folder(), target_.c_str(), inputs_).Kind != TTargetKind::Missing) {
    errno = EEXIST;
    return false;
  }
  return temp_.RenameOver(target_);
}

void TReplacement::Commit() {
  Finish();
  if (direct_) return;
  // On failure the destructor removes the temporary file.
  const bool renamed = (prepared_ || keepExisting_) && seen_.Kind == TTargetKind::Missing
                           ? RenameToMissing()
                           : temp_.RenameOver(target_);
  if (!renamed) throw base::EFOpenError(path_, errno);
  made_.Keep();  // they hold the new file now
}

void TReplacement::Abandon() noexcept {
  temp_.Discard();
  made_.RemoveEmpty(root_);
}

}  // namespace output
