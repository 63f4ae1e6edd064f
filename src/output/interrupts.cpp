#include "output/interrupts.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace output {
namespace {

// A slot is claimed (1), then armed (2) with a name before that file is created, or armed (3)
// with a descriptor and length before that file grows, and freed (0) after the rename, removal or
// keeping.
enum : int { Free = 0, Claimed = 1, Armed = 2, ArmedCutBack = 3 };

struct TSlot {
  std::atomic<int> State{Free};
  int Folder = -1;  // the folder of Name, or the descriptor to cut back
  off_t Length = 0;
  char Name[64] = {};
};
TSlot gSlots[CleanupSlotCount];
std::atomic<std::size_t> gNextClaim{0};

// Indivisible steps under way on threads that leave the interrupts to others, and whether the handler
// has begun: it waits for those steps to finish and none starts after it, so no temporary file
// appears after its sweep and no cut-back undoes a rename.
std::atomic<int> gCreating{0};
std::atomic<bool> gSweeping{false};

// Whether the handler can never run on this thread.
thread_local bool tInterruptsElsewhere = false;

// signal-safe: atomics, unlinkat, ftruncate and raise only; no lock and no allocation, so it also
// runs after a fault inside malloc. The wait ends: the steps it waits for are taken by threads
// that block every clean-up signal (LeaveInterruptsToOthers), so it never waits on its own thread
// for a step it interrupted; only abort() lets SIGABRT in there, and no step calls it.
void RemoveTempsOnSignal(int signalNumber) {
  const int savedErrno = errno;
  gSweeping.store(true);
  while (gCreating.load() != 0) {
  }
  for (TSlot& slot : gSlots) {
    const int state = slot.State.load();
    if (state == Armed) ::unlinkat(slot.Folder, slot.Name, 0);
    if (state == ArmedCutBack && ::ftruncate(slot.Folder, slot.Length) != 0) {
      // Nothing more can be done here; the bytes past the old length are named by no catalogue.
    }
  }
  errno = savedErrno;
  // SA_RESETHAND restored the default action; the signal is delivered once the handler returns,
  // before a faulting instruction could run again, and ends the process by it (with its core).
  ::raise(signalNumber);
}

}  // namespace

sigset_t InterruptSignals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (int signalNumber : FixedInterruptSignals) sigaddset(&set, signalNumber);
  for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
    sigaddset(&set, signalNumber);
  }
  return set;
}

sigset_t CleanupSignals() noexcept {
  sigset_t set = InterruptSignals();
  for (int signalNumber : CrashSignals) sigaddset(&set, signalNumber);
  return set;
}

TCleanupSlot TCleanupSlot::Claim() noexcept {
  TCleanupSlot slot;
  // Each claim starts where the one before left off: from slot 0 every claim would pass all the
  // slots in use, which a batch's work ahead keeps full.
  const std::size_t start = gNextClaim.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t k = 0; k < CleanupSlotCount; ++k) {
    const std::size_t i = (start + k) % CleanupSlotCount;
    int expected = Free;
    if (gSlots[i].State.compare_exchange_strong(expected, Claimed)) {
      slot.index_ = static_cast<int>(i);
      break;
    }
  }
  return slot;
}

TCleanupSlot::TCleanupSlot(TCleanupSlot&& other) noexcept
    : index_(std::exchange(other.index_, -1)) {}

TCleanupSlot& TCleanupSlot::operator=(TCleanupSlot&& other) noexcept {
  if (this != &other) {
    Release();
    index_ = std::exchange(other.index_, -1);
  }
  return *this;
}

void TCleanupSlot::Arm(int folder, const char* name) noexcept {
  if (index_ < 0) return;
  TSlot& slot = gSlots[index_];
  slot.Folder = folder;
  std::strncpy(slot.Name, name, sizeof slot.Name - 1);
  slot.State.store(Armed);  // publishes the name to the handler
}

void TCleanupSlot::ArmCutBack(int fd, off_t length) noexcept {
  if (index_ < 0) return;
  TSlot& slot = gSlots[index_];
  slot.Folder = fd;
  slot.Length = length;
  slot.State.store(ArmedCutBack);  // publishes descriptor and length to the handler
}

void TCleanupSlot::Disarm() noexcept {
  if (index_ >= 0) gSlots[index_].State.store(Claimed);
}

void TCleanupSlot::Release() noexcept {
  if (index_ >= 0) gSlots[index_].State.store(Free);
  index_ = -1;
}

TIndivisibleStep::TIndivisibleStep() noexcept : counted_(tInterruptsElsewhere) {
  // On the thread that takes the interrupts the handler can only start by interrupting it, and
  // the step never goes on. On any other thread the handler may run at any moment.
  if (!counted_) return;
  gCreating.fetch_add(1);
  if (gSweeping.load()) {
    // The sweep is under way: this step must not happen after it. The process ends with the
    // handler.
    gCreating.fetch_sub(1);
    for (;;) ::pause();
  }
}

TIndivisibleStep::~TIndivisibleStep() {
  if (counted_) gCreating.fetch_sub(1);
}

int CreateWatched(int folder, const char* name, int flags, unsigned mode) noexcept {
  // The armed name is swept whether or not the file came to be.
  const TIndivisibleStep step;
  const int fd = ::openat(folder, name, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  return fd;
}

void InstallInterruptCleanup() {
  struct sigaction action {};
  action.sa_handler = RemoveTempsOnSignal;
  action.sa_flags = SA_RESETHAND;
  // One sweep at a time: the others wait for it. A fault in the handler finds its signal blocked
  // and ends the process at once.
  action.sa_mask = CleanupSignals();
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    if (sigismember(&action.sa_mask, signalNumber) != 1) continue;
    // Only a signal at its default action ends the process; one inherited as ignored stays
    // ignored, and one that the host program handles (a fuzzer's alarm) stays its own.
    struct sigaction previous {};
    if (::sigaction(signalNumber, nullptr, &previous) != 0 ||
        (previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) {
      continue;
    }
    ::sigaction(signalNumber, &action, nullptr);
  }
}

TInterruptBlock::TInterruptBlock() {
  const sigset_t set = CleanupSignals();
  pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

TInterruptBlock::~TInterruptBlock() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

void LeaveInterruptsToOthers() {
  // The crash signals too: the handler, waiting for the steps of threads like this one, must never
  // run inside one of them.
  const sigset_t set = CleanupSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  tInterruptsElsewhere = true;
}

}  // namespace output
