#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

// The interrupt clean-up registry: the names of temporary files in progress and the files grown in
// place whose new tail nothing refers to yet, kept where a signal handler can read them, and the
// handler that removes the one and cuts the other back before the process ends by the signal.
namespace output {

// The signals that end a process by default and that the process may catch, after each of which
// the temporary files are removed: every one whose default action is to terminate (but SIGPIPE,
// which the run ignores to see failed writes, as it does SIGXFSZ), SIGQUIT and SIGXCPU of those
// that would dump core, and every real-time signal, SIGRTMIN to SIGRTMAX, whose numbers the C
// library fixes only at run time. Written once, here; the set of them all is InterruptSignals().
inline constexpr int FixedInterruptSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                                                SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU, SIGPROF,
                                                SIGPWR,  SIGIO,   SIGSTKFLT};

// The fixed interrupt signals and the real-time ones.
sigset_t InterruptSignals() noexcept;

// The signals of a crash, whose default action dumps core: the process's own fault, or one that
// another process sends (a watchdog's SIGABRT, `timeout -s SEGV`, a seccomp filter's SIGSYS). The
// clean-up takes them too: the handler only removes names, cuts files back and raises, so it may
// run after a real fault, and the process then ends by the signal as it would have, core and all.
// A fault on a thread that blocks the signal (every worker of the pool blocks them all) ends the
// process at once, as the kernel never runs a handler for a blocked fault, and leaves what
// SIGKILL leaves; so does a fault in the handler itself, during which they are blocked.
inline constexpr int CrashSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

// The interrupt signals and the crash signals: every signal after which the clean-up runs.
sigset_t CleanupSignals() noexcept;

// Temporary files that can be registered at once. Work ahead of its turn is bounded so that it
// never needs more (a static_assert in the batch ties the two).
constexpr std::size_t CleanupSlotCount = 512;

// One registered name, claimed for the life of one temporary file, or one file grown in place.
// Not signal-safe: only the handler reads the slots, and it only reads.
class TCleanupSlot {
 public:
  TCleanupSlot() = default;
  // A free slot, or an empty one when every slot is taken.
  static TCleanupSlot Claim() noexcept;
  TCleanupSlot(TCleanupSlot&& other) noexcept;
  TCleanupSlot& operator=(TCleanupSlot&& other) noexcept;
  ~TCleanupSlot() { Release(); }

  bool Held() const noexcept { return index_ >= 0; }
  // From here on an interrupt removes `name` (at most 63 bytes) in `folder`, whether or not the
  // file exists yet.
  void Arm(int folder, const char* name) noexcept;
  // From here on an interrupt cuts the file open as `fd` back to `length` bytes. The descriptor
  // must stay open until the slot is disarmed or released.
  void ArmCutBack(int fd, off_t length) noexcept;
  // The file is gone, renamed or to be kept as it is: nothing to do any more.
  void Disarm() noexcept;
  void Release() noexcept;

 private:
  int index_ = -1;
};

// A step that an interrupt must find either not begun or complete: the creation of a file whose
// name is armed, the rename that makes a cut-back wrong. On a thread that leaves the interrupts to
// others, the handler waits for a step under way to end, and no step starts once the handler has
// begun (the thread then waits for the process to end). On the thread that takes the interrupts
// the handler runs between two of its instructions and the process ends with it, so the step never
// goes on: enough for a creation, whose name is swept whether or not the file came to be. A step
// whose undoing is disarmed before it begins (the rename that keeps a grown file) also keeps the
// interrupt signals off its thread (TInterruptBlock) until the undoing is released or armed
// again, so that the handler runs after the step, never between the disarming and the step.
class TIndivisibleStep {
 public:
  TIndivisibleStep() noexcept;
  ~TIndivisibleStep();
  TIndivisibleStep(const TIndivisibleStep&) = delete;
  TIndivisibleStep& operator=(const TIndivisibleStep&) = delete;

 private:
  bool counted_;
};

// Creates `name` in `folder` (O_CREAT | O_EXCL, never following a symlink) so that an interrupt
// never leaves it behind: an indivisible step. Returns the descriptor, or -1 with errno.
int CreateWatched(int folder, const char* name, int flags, unsigned mode) noexcept;

// Makes the clean-up signals remove the armed temporary files and cut the armed files back
// before the process ends by the signal as it otherwise would. Only signals at their default action
// are taken: one inherited as ignored stays ignored, and one with a handler of the host program
// (a fuzzer's or a sanitizer's SIGSEGV) keeps it.
void InstallInterruptCleanup();

// The interrupts are taken by one thread, the one that starts the others. Threads that make
// temporary files beside it start with the interrupt signals blocked (the worker pool starts
// every thread so) and call LeaveInterruptsToOthers(), which keeps every clean-up signal off
// them, before their first temporary file. A TInterruptBlock keeps every clean-up signal from the
// calling thread, and from every thread it starts meanwhile: one that arrives under the block
// waits, and is handled once the block ends (TGrowingFile::KeepIfCompleted relies on it; a fault
// under the block ends the process at once).
class TInterruptBlock {
 public:
  TInterruptBlock();
  ~TInterruptBlock();
  TInterruptBlock(const TInterruptBlock&) = delete;
  TInterruptBlock& operator=(const TInterruptBlock&) = delete;

 private:
  sigset_t saved_;
};

void LeaveInterruptsToOthers();

}  // namespace output
