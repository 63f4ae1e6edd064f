#include "output/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace output {
namespace {

std::atomic<bool> gWalk{false};
std::atomic<void (*)()> gBeforeParentStep{nullptr};
std::atomic<bool (*)()> gOpenat2Busy{nullptr};

constexpr int FolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int MaxSymlinks = 40;  // the kernel's own limit
constexpr int Openat2Tries = 4;  // then the walk, which no rename elsewhere disturbs

// openat2 answers EAGAIN when a ".." step may have raced with a rename anywhere on the machine:
// nothing about the path. It is asked again a few times; -1 with errno EAGAIN after that.
int Openat2Beneath(int root, const std::string& relative) {
  open_how how{};
  how.flags = FolderFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    int fd = -1;
    if (bool (*busy)() = gOpenat2Busy.load(); busy != nullptr && busy()) {
      errno = EAGAIN;
    } else {
      fd = static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
    }
    if (fd >= 0 || errno != EAGAIN || attempt + 1 == Openat2Tries) return fd;
  }
}

// Errors that say openat2 cannot be used at all, rather than anything about the path.
bool Unavailable(int error) { return error == ENOSYS || error == EPERM || error == EINVAL; }

// Splits `path` at "/" into its steps, "" and "." left out.
void AppendSteps(std::string_view path, std::vector<std::string>& steps) {
  std::vector<std::string> found;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view step = path.substr(start, end - start);
    if (!step.empty() && step != ".") found.emplace_back(step);
    start = end + 1;
  }
  // Kept in reverse: the next step to take is at the back.
  steps.insert(steps.end(), found.rbegin(), found.rend());
}

// Makes `step` in `here`, recorded in `made` when given.
bool MakeFolder(int here, int root, const std::string& step, TMadeFolders* made) {
  if (made != nullptr) return made->MakeIn(here, root, step);
  return ::mkdirat(here, step.c_str(), 0777) == 0 || errno == EEXIST;
}

bool IdOf(int fd, base::TFileId& id) {
  struct stat st;
  if (::fstatat(fd, ".", &st, 0) != 0) return false;
  id = base::IdOf(st);
  return true;
}

// The provisional folders: made and recorded by a chain that neither kept nor removed them yet.
// Changed only under the lock held alone; read under the lock that work ahead of its turn shares.
std::shared_mutex gFolderChanges;
std::vector<base::TFileId> gProvisional;

void Forget(const std::vector<base::TFileId>& ids) {
  for (const base::TFileId& id : ids) {
    const auto at =
        std::find_if(gProvisional.begin(), gProvisional.end(),
                     [&](const base::TFileId& provisional) { return provisional == id; });
    if (at != gProvisional.end()) gProvisional.erase(at);
  }
}

// Resolves one step at a time, holding at most two descriptors however deep the path. The
// folders passed through are remembered by identity, so ".." (only ever inside a symlink's
// target) must come back to the very folder it left, and leaving the root is seen.
base::TFile Walk(int root, std::string_view dir, bool create, TMadeFolders* made) {
  base::TFile current;            // unopened: at root
  std::vector<base::TFileId> passed;  // the folders above `current`, root first
  std::vector<std::string> steps;
  AppendSteps(dir, steps);
  // Steps of `dir` itself may be made; steps that came out of a symlink may not.
  std::size_t ownSteps = steps.size();
  int links = 0;
  while (!steps.empty()) {
    const std::string step = std::move(steps.back());
    steps.pop_back();
    const bool own = steps.size() < ownSteps;
    if (own) ownSteps = steps.size();
    const int here = current.IsOpen() ? current.Fd() : root;
    if (step == "..") {
      if (passed.empty()) {
        errno = EXDEV;
        return base::TFile();
      }
      if (void (*hook)() = gBeforeParentStep.load()) hook();
      base::TFileId parent;
      base::TFile up(::openat(here, "..", FolderFlags));
      // A failed open or look keeps its errno: a shortage of descriptors is no verdict.
      if (!up.IsOpen() || !IdOf(up.Fd(), parent)) return base::TFile();
      if (parent != passed.back()) {
        errno = EXDEV;  // moved meanwhile: no longer known to lie beneath the root
        return base::TFile();
      }
      passed.pop_back();
      current = passed.empty() ? base::TFile() : std::move(up);
      continue;
    }
    int fd = ::openat(here, step.c_str(), FolderFlags | O_NOFOLLOW);
    if (fd < 0 && (errno == ENOTDIR || errno == ELOOP)) {
      // A symlink (refused by O_NOFOLLOW), or a file that is no folder.
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(here, step.c_str(), target, sizeof target);
      if (n < 0) {
        if (errno == EINVAL) errno = ENOTDIR;  // no symlink: a file where a folder should be
        return base::TFile();
      }
      if (n == 0 || n == static_cast<ssize_t>(sizeof target) || target[0] == '/' ||
          ++links > MaxSymlinks) {
        errno = n > 0 && target[0] == '/' ? EXDEV : (links > MaxSymlinks ? ELOOP : ENOENT);
        return base::TFile();
      }
      AppendSteps(std::string_view(target, static_cast<std::size_t>(n)), steps);
      continue;
    }
    if (fd < 0 && errno == ENOENT && create && own) {
      if (!MakeFolder(here, root, step, made)) return base::TFile();
      fd = ::openat(here, step.c_str(), FolderFlags | O_NOFOLLOW);
    }
    if (fd < 0) return base::TFile();
    base::TFileId id;
    if (!IdOf(here, id)) {
      ::close(fd);
      return base::TFile();
    }
    passed.push_back(id);
    current = base::TFile(fd);
  }
  if (!current.IsOpen()) errno = 0;  // the root itself
  return current;
}

// What openat2 had to say: a verdict, that it cannot be used at all, or that it stayed busy.
enum class TOpenat2Outcome { Answered, Unavailable, Busy };

// openat2 for the whole folder at once; where folders are missing and may be made, one step at a
// time, each made inside the one resolved before it.
base::TFile ResolveWithOpenat2(int root, std::string_view dir, bool create, TMadeFolders* made,
                               TOpenat2Outcome& outcome) {
  outcome = TOpenat2Outcome::Answered;
  const std::string whole(dir);
  int fd = Openat2Beneath(root, whole);
  if (fd >= 0) return base::TFile(fd);
  if (Unavailable(errno) || errno == EAGAIN) {
    outcome = errno == EAGAIN ? TOpenat2Outcome::Busy : TOpenat2Outcome::Unavailable;
    return base::TFile();
  }
  if (errno != ENOENT || !create) return base::TFile();
  base::TFile current;
  std::string prefix;
  std::vector<std::string> steps;
  AppendSteps(dir, steps);
  while (!steps.empty()) {
    const std::string step = std::move(steps.back());
    steps.pop_back();
    prefix += step;
    const int parent = current.IsOpen() ? current.Fd() : root;
    fd = Openat2Beneath(root, prefix);
    if (fd < 0 && errno == ENOENT) {
      if (!MakeFolder(parent, root, step, made)) return base::TFile();
      fd = Openat2Beneath(root, prefix);
    }
    if (fd < 0 && errno == EAGAIN) {
      // The walk goes on from here: it finds the folders made so far and makes the rest.
      outcome = TOpenat2Outcome::Busy;
      return base::TFile();
    }
    if (fd < 0) return base::TFile();
    current = base::TFile(fd);
    prefix += '/';
  }
  return current;
}

// Errors that say nothing stands at a path, or nothing the folder lets be read: no such name, a
// file where a folder should be, a way out of the folder (EXDEV), a loop of symlinks (or a symlink
// where the leaf was looked at), a name too long to exist. Any other says the look itself failed.
bool NothingThere(int error) {
  return error == ENOENT || error == ENOTDIR || error == EXDEV || error == ELOOP ||
         error == ENAMETOOLONG;
}

// What a failed look at a path beneath the folder found: nothing, or a failure with its errno.
TFileBeneath LookFailed(int error) {
  TFileBeneath found;
  if (!NothingThere(error)) {
    found.Kind = TFileBeneath::TKind::Failed;
    found.Error = error;
  }
  return found;
}

}  // namespace

bool MayEscape(std::string_view path) {
  if (path.empty() || path[0] == '/' || path.find('\0') != std::string_view::npos) return true;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

void ForceWalk(bool walk) noexcept { gWalk.store(walk); }

void SetBeforeParentStep(void (*hook)()) noexcept { gBeforeParentStep.store(hook); }

void SetOpenat2Busy(bool (*busy)()) noexcept { gOpenat2Busy.store(busy); }

TResolver ActiveResolver() noexcept { return gWalk.load() ? TResolver::Walk : TResolver::Openat2; }

base::TFile OpenFolderBeneath(int root, std::string_view dir, bool create, TMadeFolders* made) {
  // The kernel refuses a path of PATH_MAX bytes or more; so does the walk, to give its verdict.
  if (dir.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return base::TFile();
  }
  std::vector<std::string> steps;
  AppendSteps(dir, steps);
  if (steps.empty()) {
    errno = 0;  // the root itself
    return base::TFile();
  }
  if (!gWalk.load()) {
    TOpenat2Outcome outcome;
    base::TFile folder = ResolveWithOpenat2(root, dir, create, made, outcome);
    if (outcome == TOpenat2Outcome::Answered) return folder;
    // Refused: it will be refused again, so the walk from now on. Busy: the walk for this path.
    if (outcome == TOpenat2Outcome::Unavailable) gWalk.store(true);
  }
  return Walk(root, dir, create, made);
}

TMadeFolders::TMadeFolders(TMadeFolders&& other) noexcept
    : anchor_(std::move(other.anchor_)),
      names_(std::exchange(other.names_, {})),
      ids_(std::exchange(other.ids_, {})) {}

TMadeFolders& TMadeFolders::operator=(TMadeFolders&& other) noexcept {
  if (this != &other) {
    Keep();
    anchor_ = std::move(other.anchor_);
    names_ = std::exchange(other.names_, {});
    ids_ = std::exchange(other.ids_, {});
  }
  return *this;
}

bool TMadeFolders::MakeIn(int here, int root, const std::string& name) noexcept {
  // Made and marked provisional at once: work ahead of its turn finds the folder missing or
  // provisional.
  const std::lock_guard<std::shared_mutex> settling(gFolderChanges);
  if (::mkdirat(here, name.c_str(), 0777) != 0) {
    if (errno != EEXIST) return false;
    // Someone else's folder stands in the chain: what lies above it cannot go any more.
    ForgetLocked();
    return true;
  }
  struct stat st;
  bool recorded = ::fstatat(here, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (recorded) {
    try {
      std::string kept = name;
      gProvisional.reserve(gProvisional.size() + 1);
      ids_.reserve(ids_.size() + 1);
      names_.reserve(names_.size() + 1);
      if (names_.empty()) {
        anchor_ = here == root ? base::TFile() : base::TFile(::openat(here, ".", FolderFlags));
      }
      gProvisional.push_back(base::IdOf(st));
      ids_.push_back(base::IdOf(st));
      names_.push_back(std::move(kept));
    } catch (const std::bad_alloc&) {
      recorded = false;
    }
  }
  // Not recorded: this folder stays, as one made by someone else would, and so does the chain.
  if (!recorded) ForgetLocked();
  return true;
}

void TMadeFolders::Keep() noexcept {
  if (names_.empty()) return;
  const std::lock_guard<std::shared_mutex> settling(gFolderChanges);
  ForgetLocked();
}

void TMadeFolders::ForgetLocked() noexcept {
  Forget(ids_);
  names_.clear();
  ids_.clear();
  anchor_ = base::TFile();
}

void TMadeFolders::RemoveEmpty(int root) noexcept {
  if (names_.empty()) return;
  const std::lock_guard<std::shared_mutex> settling(gFolderChanges);
  const int anchor = anchor_.IsOpen() ? anchor_.Fd() : root;
  const std::size_t count = names_.size();
  // Down to the parent of the deepest once, never following a symlink, each folder on the way the
  // very one made; then up by "..", each parent checked again. One descriptor at a time, however
  // deep the chain.
  base::TFile current;  // unopened: the anchor
  bool reached = true;
  for (std::size_t k = 0; k + 1 < count && reached; ++k) {
    current = base::TFile(::openat(current.IsOpen() ? current.Fd() : anchor, names_[k].c_str(),
                                   FolderFlags | O_NOFOLLOW));
    base::TFileId id;
    reached = current.IsOpen() && IdOf(current.Fd(), id) && id == ids_[k];
  }
  for (std::size_t depth = count; depth > 0 && reached; --depth) {
    // `current` holds names_[depth - 1]; unopened, it is the anchor.
    const int parent = current.IsOpen() ? current.Fd() : anchor;
    const char* name = names_[depth - 1].c_str();
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        base::IdOf(st) != ids_[depth - 1] || ::unlinkat(parent, name, AT_REMOVEDIR) != 0) {
      break;  // not empty, or not ours any more
    }
    if (depth >= 3) {
      current = base::TFile(::openat(parent, "..", FolderFlags));
      base::TFileId id;
      reached = current.IsOpen() && IdOf(current.Fd(), id) && id == ids_[depth - 3];
    } else {
      current = base::TFile();
    }
  }
  ForgetLocked();
}

TFileBeneath OpenFileBeneath(int root, std::string_view path) {
  TFileBeneath found;
  std::string current(path);
  for (int links = 0; links <= MaxSymlinks; ++links) {
    if (MayEscape(current)) return found;
    const std::size_t slash = current.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : current.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? current : current.substr(slash + 1);
    if (leaf.empty()) return found;
    const base::TFile parent = OpenFolderBeneath(root, dir, false);
    if (!parent.IsOpen() && errno != 0) return LookFailed(errno);
    const int at = parent.IsOpen() ? parent.Fd() : root;
    struct stat seen;
    if (::fstatat(at, leaf.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return LookFailed(errno);
    if (links == 0) {
      found.Entry = base::IdOf(seen);
      found.EntryLinks = seen.st_nlink;
      IdOf(at, found.EntryFolder);
    }
    if (S_ISLNK(seen.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(at, leaf.c_str(), target, sizeof target);
      if (n < 0) return LookFailed(errno);
      if (n == 0 || n == static_cast<ssize_t>(sizeof target)) return found;
      // Checked as a whole at the top: a step that leads out, or may, reads nothing.
      const std::string step(target, static_cast<std::size_t>(n));
      current = dir.empty() ? step : dir + "/" + step;
      continue;
    }
    found.Kind = TFileBeneath::TKind::Special;
    if (!S_ISREG(seen.st_mode)) return found;  // never opened: a FIFO would block
    // O_NONBLOCK: whatever has taken the name's place since, the open returns at once.
    base::TFile file(
        ::openat(at, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // Gone, or replaced by a symlink (ELOOP): nothing here.
    if (!file.IsOpen()) return LookFailed(errno);
    if (::fstat(file.Fd(), &found.Status) != 0) {
      found.Kind = TFileBeneath::TKind::Failed;
      found.Error = errno;
      return found;
    }
    if (!S_ISREG(found.Status.st_mode)) return found;
    found.Kind = TFileBeneath::TKind::Regular;
    found.File = std::move(file);
    return found;
  }
  return found;  // a loop of symlinks
}

bool IsProvisional(int folder) {
  // Nearly always none is: then no look at the folder, which every export ahead would pay.
  if (gProvisional.empty()) return false;
  base::TFileId id;
  if (!IdOf(folder, id)) return false;
  return std::any_of(gProvisional.begin(), gProvisional.end(),
                     [&](const base::TFileId& provisional) { return provisional == id; });
}

TFolderChangeBlock::TFolderChangeBlock() { gFolderChanges.lock_shared(); }

TFolderChangeBlock::~TFolderChangeBlock() { gFolderChanges.unlock_shared(); }

}  // namespace output
