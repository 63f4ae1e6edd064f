#include "output/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace output {
namespace {

std::atomic<bool> gWalk{false};
std::atomic<void (*)()> gBeforeParentStep{nullptr};

constexpr int FolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int MaxSymlinks = 40;  // the kernel's own limit

int Openat2Beneath(int root, const std::string& relative) {
  open_how how{};
  how.flags = FolderFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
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

// Makes `step` in `here`; records it in `made`, which holds one chain only.
bool MakeFolder(int here, int root, const std::string& step, TMadeFolders* made) {
  if (::mkdirat(here, step.c_str(), 0777) != 0) {
    if (errno != EEXIST) return false;
    if (made != nullptr && !made->Names.empty()) *made = TMadeFolders();  // someone else's
    return true;
  }
  if (made == nullptr || made->Overflow) return true;
  if (made->Names.empty()) {
    made->Anchor = here == root ? base::TFile() : base::TFile(::openat(here, ".", FolderFlags));
  }
  if (made->Names.size() == TMadeFolders::MaxKept) {
    made->Overflow = true;
  } else {
    made->Names.push_back(step);
  }
  return true;
}

struct TFolderId {
  dev_t Device;
  ino_t Inode;
};

bool IdOf(int fd, TFolderId& id) {
  struct stat st;
  if (::fstatat(fd, ".", &st, 0) != 0) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

// Resolves one step at a time, holding at most two descriptors however deep the path. The
// folders passed through are remembered by identity, so ".." (only ever inside a symlink's
// target) must come back to the very folder it left, and leaving the root is seen.
base::TFile Walk(int root, std::string_view dir, bool create, TMadeFolders* made) {
  base::TFile current;            // unopened: at root
  std::vector<TFolderId> passed;  // the folders above `current`, root first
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
      TFolderId parent;
      base::TFile up(::openat(here, "..", FolderFlags));
      if (!up.IsOpen() || !IdOf(up.Fd(), parent) || parent.Device != passed.back().Device ||
          parent.Inode != passed.back().Inode) {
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
        errno = ENOTDIR;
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
    TFolderId id;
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

// openat2 for the whole folder at once; where folders are missing and may be made, one step at a
// time, each made inside the one resolved before it.
base::TFile ResolveWithOpenat2(int root, std::string_view dir, bool create, TMadeFolders* made,
                               bool& unavailable) {
  const std::string whole(dir);
  int fd = Openat2Beneath(root, whole);
  if (fd >= 0) return base::TFile(fd);
  if (Unavailable(errno)) {
    unavailable = true;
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
    if (fd < 0) return base::TFile();
    current = base::TFile(fd);
    prefix += '/';
  }
  return current;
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
    bool unavailable = false;
    base::TFile folder = ResolveWithOpenat2(root, dir, create, made, unavailable);
    if (!unavailable) return folder;
    gWalk.store(true);  // it will be refused again: the walk from now on
  }
  return Walk(root, dir, create, made);
}

void TMadeFolders::RemoveEmpty(int root) noexcept {
  if (Overflow) return;
  const int anchor = Anchor.IsOpen() ? Anchor.Fd() : root;
  // Each time from the anchor down, never following a symlink: the chain holds real folders.
  for (std::size_t depth = Names.size(); depth > 0; --depth) {
    base::TFile parent;
    bool reached = true;
    for (std::size_t k = 0; k + 1 < depth && reached; ++k) {
      parent = base::TFile(::openat(parent.IsOpen() ? parent.Fd() : anchor, Names[k].c_str(),
                                    FolderFlags | O_NOFOLLOW));
      reached = parent.IsOpen();
    }
    if (!reached || ::unlinkat(parent.IsOpen() ? parent.Fd() : anchor, Names[depth - 1].c_str(),
                               AT_REMOVEDIR) != 0) {
      break;  // not empty, or not ours any more
    }
  }
  Names.clear();
  Anchor = base::TFile();
}

}  // namespace output
