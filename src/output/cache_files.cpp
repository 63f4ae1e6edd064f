#include "output/cache_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/errors.h"
#include "output/temp_file.h"

namespace output {
namespace {

std::atomic<bool> gReadWriteCopy{false};

constexpr std::size_t CopyPiece = std::size_t{1} << 30;   // per copy_file_range call
constexpr std::size_t CopyBuffer = std::size_t{1} << 20;  // per read and write
constexpr int LockAttempts = 100;

[[noreturn]] void RefuseInUse(const std::string& path) {
  throw base::Exception("Cache file \"" + path + "\" is in use by another import");
}

// Errors that say copy_file_range cannot be used for these two files, rather than that the copy
// failed.
bool CopyUnavailable(int error) {
  return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP;
}

void CopyByReadAndWrite(base::TFile& from, std::uint64_t offset, std::uint64_t length,
                        base::TFile& to) {
  std::unique_ptr<std::uint8_t[]> buffer;
  const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(length, CopyBuffer));
  base::SizeTo([&] { buffer.reset(new std::uint8_t[size == 0 ? 1 : size]); });
  while (length > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, size));
    from.ReadExactlyAt(buffer.get(), piece, offset);
    iovec part{buffer.get(), piece};
    to.WriteExactly(&part, 1);
    offset += piece;
    length -= piece;
  }
}

// The copy of an original: its first `length` bytes, its mode bits and, where the process may,
// its owner and group; synced.
void CopyAsOriginal(base::TFile& source, std::uint64_t length, base::TFile& copy) {
  CopyContents(source, 0, length, copy);
  struct stat original;
  if (::fstat(source.Fd(), &original) == 0) {
    const int fd = copy.Fd();
    if (::fchown(fd, original.st_uid, original.st_gid) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), original.st_gid) != 0) {
      // Neither is allowed: the copy stays the writer's, as a new file would.
    }
    ::fchmod(fd, original.st_mode & 0777);
  }
  copy.Sync();
}

}  // namespace

void Lock(const base::TFile& file, int operation, TLockWait wait, const std::string& path) {
  const int how = wait == TLockWait::Refuse ? operation | LOCK_NB : operation;
  while (::flock(file.Fd(), how) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && wait == TLockWait::Refuse) RefuseInUse(path);
    throw base::EFOpenError(path, errno);
  }
}

base::TFile OpenLocked(const std::string& path, int operation, TLockWait wait, struct stat* info) {
  for (int attempt = 0; attempt < LockAttempts; ++attempt) {
    struct stat opened;
    base::TFile file = base::TFile::OpenForReading(path, &opened);
    Lock(file, operation, wait, path);
    // The holder may have put another file at the path meanwhile; the lock on this one guards
    // nothing then.
    struct stat now;
    struct stat locked;
    if (::stat(path.c_str(), &now) != 0) throw base::EFOpenError(path, errno);
    if (::fstat(file.Fd(), &locked) != 0) throw base::EFOpenError(path, errno);
    if (!base::SameFile(now, locked)) continue;
    if (info != nullptr) *info = locked;
    return file;
  }
  throw base::EFOpenError(path);  // replaced again and again while waited for
}

TGrowingFile TGrowingFile::Open(const std::string& path, const struct stat& expected) {
  TGrowingFile grown;
  grown.slot_ = TCleanupSlot::Claim();
  if (!grown.slot_.Held()) throw base::EFOpenError(path, EMFILE);  // as for a temporary file
  grown.file_ = base::TFile(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  struct stat now;
  if (!grown.file_.IsOpen() || ::fstat(grown.file_.Fd(), &now) != 0) {
    throw base::EFOpenError(path, errno);
  }
  if (!base::SameFile(now, expected) || !S_ISREG(now.st_mode)) throw base::EFOpenError(path);
  grown.old_ = grown.size_ = static_cast<std::uint64_t>(now.st_size);
  // Armed at the first write: an interrupt before it leaves the file as it is, its times too.
  grown.done_ = false;  // only a file found to be the expected one is ever cut back
  return grown;
}

void TGrowingFile::RefuseAfterCutBack() { throw base::EWriteError(); }

void TGrowingFile::ArmBeforeWriting() noexcept {
  if (!written_) slot_.ArmCutBack(file_.Fd(), ArmedLength());
  written_ = true;
}

void TGrowingFile::Append(const void* from, std::size_t count) {
  if (done_) RefuseAfterCutBack();  // kept or cut back: nothing protects new bytes any more
  // A write that fails cuts back before its error leaves.
  struct TCutBackUnlessWritten {
    TGrowingFile* File;
    ~TCutBackUnlessWritten() {
      if (File != nullptr) File->CutBack();
    }
  } guard{this};
  ArmBeforeWriting();
  file_.WriteExactlyAt(from, count, size_);
  guard.File = nullptr;
  size_ += count;
}

void TGrowingFile::WriteInto(const void* from, std::size_t count, std::uint64_t offset) {
  if (done_) RefuseAfterCutBack();
  struct TCutBackUnlessWritten {
    TGrowingFile* File;
    ~TCutBackUnlessWritten() {
      if (File != nullptr) File->CutBack();
    }
  } guard{this};
  if (offset > old_ || count > old_ - offset) throw base::ERangeError();
  ArmBeforeWriting();
  file_.WriteExactlyAt(from, count, offset);
  guard.File = nullptr;
}

int TGrowingFile::TrimAfterKeeping(std::uint64_t length, struct stat& status) noexcept {
  if (!file_.IsOpen()) return EBADF;
  if (length < size_) {
    while (::ftruncate(file_.Fd(), static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return errno;
    }
    size_ = length;
    if (::fsync(file_.Fd()) != 0) return errno;
  }
  if (::fstat(file_.Fd(), &status) != 0) return errno;
  return 0;
}

void TGrowingFile::CutBack() noexcept {
  if (!file_.IsOpen() || done_) return;
  // A failure here leaves bytes past the old length that nothing refers to. A file never written
  // is not touched: even a cut-back to its own length would change its times.
  while (written_ && ::ftruncate(file_.Fd(), static_cast<off_t>(old_)) != 0 && errno == EINTR) {
  }
  size_ = old_;
  // Armed up to here: an interrupt meanwhile cuts back to the same length.
  slot_.Release();
  done_ = true;
}

bool KeepOriginal(const std::string& path, base::TFile& source, std::uint64_t length) {
  const std::string origPath = path + ".orig";
  const std::string origName = NameOf(origPath);
  const base::TFile folder = OpenFolder(FolderOf(path));
  struct stat existing;
  if (::fstatat(folder.Fd(), origName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return false;
  if (errno != ENOENT) throw base::EFOpenError(origPath, errno);

  TTempFile temp = TTempFile::Create(folder.Fd());
  if (!temp.IsOpen()) throw base::EFOpenError(origPath, errno);
  CopyAsOriginal(source, length, temp.File());
  // link() never replaces: a name that appeared meanwhile is kept, and so is the game's original.
  bool made = true;
  if (::linkat(folder.Fd(), temp.Name().c_str(), folder.Fd(), origName.c_str(), 0) != 0) {
    if (errno != EEXIST) throw base::EFOpenError(origPath, errno);
    made = false;
  }
  temp.Discard();
  SyncFolder(folder);
  return made;
}

void ReplaceOriginal(const std::string& path, base::TFile& source, std::uint64_t length) {
  const std::string origPath = path + ".orig";
  const base::TFile folder = OpenFolder(FolderOf(path));
  TTempFile temp = TTempFile::Create(folder.Fd());
  if (!temp.IsOpen()) throw base::EFOpenError(origPath, errno);
  CopyAsOriginal(source, length, temp.File());
  if (!temp.RenameOver(NameOf(origPath))) throw base::EFOpenError(origPath, errno);
  SyncFolder(folder);
}

namespace {

constexpr int KeptAsideNames = 99;

std::string KeptAsideName(const std::string& path, const std::string& suffix, int n) {
  return path + suffix + (n == 1 ? "" : "." + std::to_string(n));
}

}  // namespace

std::string KeepAlsoAs(const std::string& path, const std::string& suffix) {
  const base::TFile folder = OpenFolder(FolderOf(path));
  for (int n = 1;; ++n) {
    const std::string newPath = KeptAsideName(path, suffix, n);
    if (::linkat(folder.Fd(), NameOf(path).c_str(), folder.Fd(), NameOf(newPath).c_str(), 0) == 0) {
      SyncFolder(folder);
      return newPath;
    }
    if (errno != EEXIST || n == KeptAsideNames) throw base::EFOpenError(newPath, errno);
  }
}

std::string FreeNameFor(const std::string& path, const std::string& suffix) {
  for (int n = 1;; ++n) {
    const std::string newPath = KeptAsideName(path, suffix, n);
    struct stat st;
    if (::lstat(newPath.c_str(), &st) != 0 || n == KeptAsideNames) return newPath;
  }
}

base::TFile LockToRead(const std::string& path) {
  // Only a regular file is opened: a FIFO or a device at the path is left as a run that never
  // opens it leaves it. Non-blocking, should one come to stand there meanwhile.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  base::TFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.IsOpen() || ::fstat(file.Fd(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  while (::flock(file.Fd(), LOCK_SH) != 0) {
    if (errno != EINTR) return {};
  }
  return file;
}

void CopyContents(base::TFile& from, std::uint64_t offset, std::uint64_t length, base::TFile& to) {
  loff_t at = static_cast<loff_t>(offset);
  std::uint64_t left = length;
  while (left > 0 && !gReadWriteCopy.load()) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, CopyPiece));
    const ssize_t n = ::copy_file_range(from.Fd(), &at, to.Fd(), nullptr, piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && CopyUnavailable(errno)) break;
    if (n < 0) throw base::EWriteError(errno);
    if (n == 0) throw base::EReadError();  // `from` ended early
    left -= static_cast<std::uint64_t>(n);
  }
  if (left > 0) CopyByReadAndWrite(from, static_cast<std::uint64_t>(at), left, to);
}

void ForceReadWriteCopy(bool readWrite) noexcept { gReadWriteCopy.store(readWrite); }

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void MakeFolders(const std::string& path) {
  base::TFile at(::open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::size_t begin = 0;
  while (at.IsOpen() && begin < path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string step = path.substr(begin, end - begin);
    begin = end + 1;
    if (step.empty() || step == ".") continue;
    if (::mkdirat(at.Fd(), step.c_str(), 0777) == 0) {
      SyncFolder(at);  // the new folder's name is an entry of this one
    } else if (errno != EEXIST) {
      return;
    }
    at = base::TFile(::openat(at.Fd(), step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
}

base::TFile OpenFolder(const std::string& path) {
  base::TFile folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.IsOpen()) throw base::EFOpenError(path, errno);
  return folder;
}

int TrySyncFolder(const base::TFile& folder) noexcept {
  if (::fsync(folder.Fd()) != 0 && errno != EINVAL) return errno;
  return 0;
}

void SyncFolder(const base::TFile& folder) {
  if (const int error = TrySyncFolder(folder)) throw base::EWriteError(error);
}

}  // namespace output
