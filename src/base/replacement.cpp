#include "base/replacement.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/errors.h"
#include "base/text.h"

namespace base {
namespace {

// Temporary files in progress, readable from a signal handler: a slot is claimed (1), then armed
// (2) with a name before that file is created, and freed (0) after the rename or removal.
struct TTempSlot {
  std::atomic<int> State{0};
  int Folder = -1;
  char Name[64] = {};
};
constexpr int SlotCount = 256;
TTempSlot gSlots[SlotCount];
std::atomic<unsigned> gTempCounter{0};
// Creations under way on threads that leave the interrupts to others, and whether the handler has
// begun: it waits for those creations to finish and none starts after it, so no temporary file
// appears after its sweep.
std::atomic<int> gCreating{0};
std::atomic<bool> gDying{false};

void RemoveTempsOnSignal(int signalNumber) {
  const int savedErrno = errno;
  gDying.store(true);
  while (gCreating.load() != 0) {
  }
  for (TTempSlot& slot : gSlots) {
    if (slot.State.load() == 2) ::unlinkat(slot.Folder, slot.Name, 0);
  }
  errno = savedErrno;
  // SA_RESETHAND restored the default action; the signal is delivered once the handler returns.
  ::raise(signalNumber);
}

// Whether the interrupt handler can never run on this thread.
thread_local bool tInterruptsElsewhere = false;

void InterruptSignals(sigset_t& set) {
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
}

int ClaimSlot() {
  for (int i = 0; i < SlotCount; ++i) {
    int expected = 0;
    if (gSlots[i].State.compare_exchange_strong(expected, 1)) return i;
  }
  return -1;
}

void FreeSlot(int& slot) {
  if (slot >= 0) gSlots[slot].State.store(0);
  slot = -1;
}

int OpenBeneath(int root, const std::string& relative) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
}

// An absolute path, a ".." step or a zero byte could lead out of the current directory.
bool MayEscape(const std::string& path) {
  if (path.empty() || path[0] == '/' || path.find('\0') != std::string::npos) return true;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// Opens the folder `dir` (relative, without ".." steps) below the current directory, creating the
// missing folders when `create` is set; symlinks may be followed only while they stay below it.
// An unopened result means the folder cannot be had.
TFile OpenFolderBeneath(const std::string& dir, bool create) {
  TFile root(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.IsOpen() || dir.empty()) return root;
  int fd = OpenBeneath(root.Fd(), dir);
  if (fd >= 0) return TFile(fd);
  const bool haveOpenat2 = errno != ENOSYS;
  if ((haveOpenat2 && errno != ENOENT) || (haveOpenat2 && !create)) return TFile();

  // Step by step: each folder is made inside the one resolved before it.
  TFile current;
  std::string prefix;
  for (std::size_t start = 0; start <= dir.size();) {
    std::size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    const std::string step = dir.substr(start, end - start);
    start = end + 1;
    if (step.empty() || step == ".") continue;
    prefix += step;
    const int parent = current.IsOpen() ? current.Fd() : root.Fd();
    auto open = [&] {
      // Without openat2 no symlink is followed at all.
      return haveOpenat2
                 ? OpenBeneath(root.Fd(), prefix)
                 : ::openat(parent, step.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    };
    fd = open();
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(parent, step.c_str(), 0777) != 0 && errno != EEXIST) return TFile();
      fd = open();
    }
    if (fd < 0) return TFile();
    current = TFile(fd);
    prefix += '/';
  }
  return current.IsOpen() ? std::move(current) : std::move(root);
}

enum class TTargetKind { Missing, Regular, Link, Other, Refused };

// What stands at `target` in `folder`, and for a regular file the permission bits to keep.
TTargetKind Inspect(int folder, const char* target, bool haveInput, dev_t inputDevice,
                    ino_t inputInode, mode_t& keepMode) {
  struct stat here;
  if (::fstatat(folder, target, &here, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? TTargetKind::Missing : TTargetKind::Refused;
  }
  if (S_ISDIR(here.st_mode)) return TTargetKind::Refused;
  // What a symlink leads to must be looked up; anything else is what it leads to.
  struct stat seen = here;
  if (haveInput && (!S_ISLNK(here.st_mode) || ::fstatat(folder, target, &seen, 0) == 0) &&
      seen.st_dev == inputDevice && seen.st_ino == inputInode) {
    return TTargetKind::Refused;  // writing here would destroy the data being read
  }
  if (S_ISREG(here.st_mode)) {
    if (::faccessat(folder, target, W_OK, AT_EACCESS) != 0) return TTargetKind::Refused;
    keepMode = here.st_mode & 07777;
    return TTargetKind::Regular;
  }
  return S_ISLNK(here.st_mode) ? TTargetKind::Link : TTargetKind::Other;
}

std::optional<TReplacement> Refuse(bool prepare, const std::string& path) {
  if (prepare) return std::nullopt;
  throw EFOpenError(path);
}

std::string FolderPart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

TReplacement TReplacement::Begin(const std::string& path, const struct stat* input,
                                 TPathPolicy policy) {
  return std::move(*Open(path, input, policy, false));
}

std::optional<TReplacement> TReplacement::TryPrepare(const std::string& path,
                                                     const struct stat* input) {
  return Open(path, input, TPathPolicy::BeneathCurrentDirectory, true);
}

int TReplacement::Folder() const noexcept { return folder_.IsOpen() ? folder_.Fd() : AT_FDCWD; }

std::optional<TReplacement> TReplacement::Open(const std::string& path, const struct stat* input,
                                               TPathPolicy policy, bool prepare) {
  TReplacement r;
  r.path_ = path;
  const std::size_t slash = path.rfind('/');
  r.target_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (path.find('\0') != std::string::npos) return Refuse(prepare, path);
  if (policy == TPathPolicy::BeneathCurrentDirectory && MayEscape(path)) {
    return Refuse(prepare, path);
  }
  // A name without a folder lies in the current directory, which needs no descriptor.
  if (slash != std::string::npos) {
    r.folder_ = policy == TPathPolicy::BeneathCurrentDirectory
                    ? OpenFolderBeneath(FolderPart(path), !prepare)
                    : TFile(::open(slash == 0 ? "/" : FolderPart(path).c_str(),
                                   O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!r.folder_.IsOpen()) return Refuse(prepare, path);
  }
  if (r.target_.empty()) return Refuse(prepare, path);

  if (input != nullptr) {
    r.haveInput_ = true;
    r.inputDevice_ = input->st_dev;
    r.inputInode_ = input->st_ino;
  }
  mode_t keepMode = 0;
  const TTargetKind kind =
      Inspect(r.Folder(), r.target_.c_str(), r.haveInput_, r.inputDevice_, r.inputInode_, keepMode);
  if (kind == TTargetKind::Refused) return Refuse(prepare, path);
  if (kind == TTargetKind::Other) {
    // A device or pipe cannot be replaced by a file without harm: write to it in place.
    if (prepare) return std::nullopt;
    r.file_ = TFile(::openat(r.Folder(), r.target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!r.file_.IsOpen()) throw EFOpenError(path);
    r.direct_ = true;
    return r;
  }
  if (!r.CreateTemp()) return Refuse(prepare, path);
  if (kind == TTargetKind::Regular && keepMode != r.createdMode_) {
    ::fchmod(r.file_.Fd(), keepMode);
    r.appliedMode_ = keepMode;
  }
  if (prepare && kind == TTargetKind::Regular) {
    // Whatever stands there at the commit is replaced all the same; this only moves work.
    r.replaced_ = TFile(::openat(r.Folder(), r.target_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  return r;
}

bool TReplacement::CreateTemp() {
  static const std::string prefix = ".morvextexture-" + Decimal(::getpid()) + "-";
  slot_ = ClaimSlot();
  const int folder = Folder();
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = prefix + Decimal(gTempCounter++) + ".tmp";
    // The name is armed before the file exists, so an interrupt at any moment finds it.
    if (slot_ >= 0) {
      TTempSlot& slot = gSlots[slot_];
      slot.Folder = folder;
      std::memcpy(slot.Name, temp_.c_str(), temp_.size() + 1);
      slot.State.store(2);
    }
    // On the thread that takes the interrupts nothing more is needed: the handler can only start
    // by interrupting it, it never goes on, and the armed name is swept whether or not the file
    // came to be. On any other thread the handler may run at any moment: it waits for this
    // creation, and none begins once it has started.
    const bool counted = tInterruptsElsewhere;
    if (counted) {
      gCreating.fetch_add(1);
      if (gDying.load()) {
        // It is sweeping the temporary files: this one must not appear after the sweep. The
        // process ends with the handler.
        gCreating.fetch_sub(1);
        for (;;) ::pause();
      }
    }
    file_ = TFile(
        ::openat(folder, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    const int openErrno = errno;
    if (counted) gCreating.fetch_sub(1);
    if (file_.IsOpen()) break;
    if (slot_ >= 0) gSlots[slot_].State.store(1);
    if (openErrno != EEXIST) break;
  }
  if (!file_.IsOpen()) {
    temp_.clear();
    FreeSlot(slot_);
    return false;
  }
  // Every temporary file is created with the same bits (0666 less the umask): ask once.
  static const mode_t created = [this] {
    struct stat st;
    return ::fstat(file_.Fd(), &st) == 0 ? (st.st_mode & 07777) : mode_t{0644};
  }();
  createdMode_ = created;
  appliedMode_ = createdMode_;
  return true;
}

bool TReplacement::StillValid() {
  if (direct_ || temp_.empty()) return false;
  if (path_.find('/') != std::string::npos) {
    TFile folder = OpenFolderBeneath(FolderPart(path_), false);
    struct stat now;
    struct stat then;
    if (!folder.IsOpen() || ::fstat(folder.Fd(), &now) != 0 || ::fstat(Folder(), &then) != 0 ||
        now.st_dev != then.st_dev || now.st_ino != then.st_ino) {
      return false;
    }
  }
  mode_t keepMode = 0;
  const TTargetKind kind =
      Inspect(Folder(), target_.c_str(), haveInput_, inputDevice_, inputInode_, keepMode);
  if (kind == TTargetKind::Refused || kind == TTargetKind::Other) return false;
  const mode_t wanted = kind == TTargetKind::Regular ? keepMode : createdMode_;
  if (wanted != appliedMode_) {
    if (::fchmodat(Folder(), temp_.c_str(), wanted, 0) != 0) return false;
    appliedMode_ = wanted;
  }
  return true;
}

TReplacement::TReplacement(TReplacement&& other) noexcept
    : path_(std::move(other.path_)),
      folder_(std::move(other.folder_)),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, std::string())),
      slot_(std::exchange(other.slot_, -1)),
      direct_(other.direct_),
      haveInput_(other.haveInput_),
      inputDevice_(other.inputDevice_),
      inputInode_(other.inputInode_),
      createdMode_(other.createdMode_),
      appliedMode_(other.appliedMode_),
      file_(std::move(other.file_)),
      replaced_(std::move(other.replaced_)) {}

TReplacement& TReplacement::operator=(TReplacement&& other) noexcept {
  if (this != &other) {
    Discard();
    path_ = std::move(other.path_);
    folder_ = std::move(other.folder_);
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, std::string());
    slot_ = std::exchange(other.slot_, -1);
    direct_ = other.direct_;
    haveInput_ = other.haveInput_;
    inputDevice_ = other.inputDevice_;
    inputInode_ = other.inputInode_;
    createdMode_ = other.createdMode_;
    appliedMode_ = other.appliedMode_;
    file_ = std::move(other.file_);
    replaced_ = std::move(other.replaced_);
  }
  return *this;
}

TReplacement::~TReplacement() { Discard(); }

// An interrupt between the removal and the freeing of the slot removes the name once more: no
// harm, so no signal needs blocking here or in Commit.
void TReplacement::Discard() noexcept {
  if (!temp_.empty()) {
    ::unlinkat(Folder(), temp_.c_str(), 0);
    temp_.clear();
  }
  FreeSlot(slot_);
}

void TReplacement::Commit() {
  file_.Close();
  if (direct_) return;
  if (::renameat(Folder(), temp_.c_str(), Folder(), target_.c_str()) != 0) {
    throw EFOpenError(path_);  // the destructor removes the temporary file
  }
  temp_.clear();
  FreeSlot(slot_);
}

TInterruptBlock::TInterruptBlock() {
  sigset_t set;
  InterruptSignals(set);
  pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

TInterruptBlock::~TInterruptBlock() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

void LeaveInterruptsToOthers() {
  sigset_t set;
  InterruptSignals(set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  tInterruptsElsewhere = true;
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
