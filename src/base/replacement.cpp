#include "base/replacement.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/errors.h"
#include "base/text.h"

namespace base {
namespace {

// Temporary files in progress, readable from a signal handler: a slot is claimed (1), then armed
// (2) once its name refers to a created file, and freed (0) after the rename or removal.
struct TTempSlot {
  std::atomic<int> State{0};
  int Folder = -1;
  char Name[64] = {};
};
constexpr int SlotCount = 256;
TTempSlot gSlots[SlotCount];
std::atomic<unsigned> gTempCounter{0};

void RemoveTempsOnSignal(int signalNumber) {
  const int savedErrno = errno;
  for (TTempSlot& slot : gSlots) {
    if (slot.State.load() == 2) ::unlinkat(slot.Folder, slot.Name, 0);
  }
  errno = savedErrno;
  // SA_RESETHAND restored the default action; the signal is delivered once the handler returns.
  ::raise(signalNumber);
}

// Keeps the interrupt signals away while a temporary file is created or renamed, so the slot
// table and the folder never disagree about it.
class TSignalBlock {
 public:
  TSignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~TSignalBlock() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

int ClaimSlot() {
  for (int i = 0; i < SlotCount; ++i) {
    int expected = 0;
    if (gSlots[i].State.compare_exchange_strong(expected, 1)) return i;
  }
  return -1;
}

int OpenBeneath(int root, const std::string& relative) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
}

// Opens the folder `dir` (relative, without ".." steps) below the current directory, creating the
// missing folders; symlinks may be followed only while they stay below it.
TFile OpenFolderBeneath(const std::string& dir, const std::string& path) {
  TFile root(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.IsOpen()) throw EFOpenError(path);
  if (dir.empty()) return root;
  int fd = OpenBeneath(root.Fd(), dir);
  if (fd >= 0) return TFile(fd);
  const bool haveOpenat2 = errno != ENOSYS;
  if (haveOpenat2 && errno != ENOENT) throw EFOpenError(path);

  TFile current = std::move(root);
  const int rootFd = current.Fd();
  TFile keepRoot;  // the root stays open while later steps are resolved against it
  std::string prefix;
  std::size_t start = 0;
  while (start <= dir.size()) {
    std::size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    const std::string step = dir.substr(start, end - start);
    start = end + 1;
    if (step.empty() || step == ".") continue;
    prefix += step;
    auto open = [&] {
      return haveOpenat2 ? OpenBeneath(rootFd, prefix)
                         : ::openat(current.Fd(), step.c_str(),
                                    O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    };
    fd = open();
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(current.Fd(), step.c_str(), 0777) != 0 && errno != EEXIST) {
        throw EFOpenError(path);
      }
      fd = open();
    }
    if (fd < 0) throw EFOpenError(path);
    if (!keepRoot.IsOpen()) {
      keepRoot = std::move(current);
    }
    current = TFile(fd);
    prefix += '/';
  }
  return current;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

TReplacement TReplacement::Begin(const std::string& path, const TFile& input, TPathPolicy policy) {
  TReplacement r;
  r.path_ = path;
  const std::size_t slash = path.rfind('/');
  r.target_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (policy == TPathPolicy::BeneathCurrentDirectory) {
    if (path.empty() || path[0] == '/' || path.find('\0') != std::string::npos) {
      throw EFOpenError(path);
    }
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      if (path.compare(start, end - start, "..") == 0 && end - start == 2) throw EFOpenError(path);
      start = end + 1;
    }
    r.folder_ = OpenFolderBeneath(slash == std::string::npos ? "" : path.substr(0, slash), path);
  } else {
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (path.find('\0') != std::string::npos) throw EFOpenError(path);
    r.folder_ = TFile(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!r.folder_.IsOpen()) throw EFOpenError(path);
  }
  if (r.target_.empty()) throw EFOpenError(path);

  const int folder = r.folder_.Fd();
  const char* target = r.target_.c_str();
  mode_t keepMode = 0;
  bool replacing = false;
  struct stat here;
  if (::fstatat(folder, target, &here, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(here.st_mode)) throw EFOpenError(path);
    struct stat seen;
    if (input.IsOpen() && ::fstatat(folder, target, &seen, 0) == 0 &&
        SameFile(seen, input.Stat())) {
      throw EFOpenError(path);  // writing here would destroy the data being read
    }
    if (S_ISREG(here.st_mode)) {
      if (::faccessat(folder, target, W_OK, AT_EACCESS) != 0) throw EFOpenError(path);
      keepMode = here.st_mode & 07777;
      replacing = true;
    } else if (!S_ISLNK(here.st_mode)) {
      // A device or pipe cannot be replaced by a file without harm: write to it in place.
      r.file_ = TFile(::openat(folder, target, O_WRONLY | O_NOCTTY | O_CLOEXEC));
      if (!r.file_.IsOpen()) throw EFOpenError(path);
      r.direct_ = true;
      return r;
    }
  } else if (errno != ENOENT) {
    throw EFOpenError(path);
  }

  TSignalBlock block;
  r.slot_ = ClaimSlot();
  for (int attempt = 0; attempt < 100 && !r.file_.IsOpen(); ++attempt) {
    r.temp_ = ".morvextexture-" + Decimal(::getpid()) + "-" + Decimal(gTempCounter++) + ".tmp";
    r.file_ = TFile(::openat(folder, r.temp_.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!r.file_.IsOpen() && errno != EEXIST) break;
  }
  if (!r.file_.IsOpen()) {
    r.temp_.clear();
    throw EFOpenError(path);
  }
  if (r.slot_ >= 0) {
    TTempSlot& slot = gSlots[r.slot_];
    slot.Folder = folder;
    std::memcpy(slot.Name, r.temp_.c_str(), r.temp_.size() + 1);
    slot.State.store(2);
  }
  if (replacing) ::fchmod(r.file_.Fd(), keepMode);
  return r;
}

TReplacement::TReplacement(TReplacement&& other) noexcept
    : path_(std::move(other.path_)),
      folder_(std::move(other.folder_)),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, std::string())),
      slot_(std::exchange(other.slot_, -1)),
      direct_(other.direct_),
      file_(std::move(other.file_)) {}

TReplacement::~TReplacement() { Discard(); }

void TReplacement::Discard() noexcept {
  TSignalBlock block;
  if (!temp_.empty()) {
    ::unlinkat(folder_.Fd(), temp_.c_str(), 0);
    temp_.clear();
  }
  if (slot_ >= 0) {
    gSlots[slot_].State.store(0);
    slot_ = -1;
  }
}

void TReplacement::Commit() {
  file_.Close();
  if (direct_) return;
  TSignalBlock block;
  if (::renameat(folder_.Fd(), temp_.c_str(), folder_.Fd(), target_.c_str()) != 0) {
    throw EFOpenError(path_);  // the destructor removes the temporary file
  }
  temp_.clear();
  if (slot_ >= 0) {
    gSlots[slot_].State.store(0);
    slot_ = -1;
  }
}

void InstallInterruptCleanup() {
  struct sigaction action {};
  action.sa_handler = RemoveTempsOnSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    // A signal the caller chose to ignore stays ignored.
    if (::sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      continue;
    }
    ::sigaction(signalNumber, &action, nullptr);
  }
}

}  // namespace base
