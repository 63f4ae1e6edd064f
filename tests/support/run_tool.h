#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct ToolResult {
  int Status = -1;  // exit status, or -1 when ended by a signal
  int Signal = 0;   // the signal that ended it, if any
  std::string Out;  // standard output bytes
  std::string Err;  // standard error bytes
};

// Where a standard stream of the tool goes. Terminal is a pseudo-terminal of its own for the
// stream, in raw mode so the bytes come through as written (no LF turned into CR LF); Socket is a
// Unix stream socket; IntoOut is wherever standard output goes.
enum class TSink { Pipe, Closed, DevFull, IntoOut, Terminal, Socket };

// A file the tool finds open at descriptor `Fd`, opened with `Flags` (O_RDONLY, O_WRONLY |
// O_APPEND, ...), as a shell's "7<file" or "7>>file" leaves it.
struct TOpenedFile {
  int Fd;
  std::string Path;
  int Flags;
};

struct RunOptions {
  TSink Out = TSink::Pipe;
  TSink Err = TSink::Pipe;
  bool OneCore = false;    // pinned to a single processor, so the tool works on one thread
  int Cores = 0;           // pinned to this many processors, when not 0
  int LimitResource = -1;  // a resource limit for the tool (RLIMIT_FSIZE, RLIMIT_AS, ...), or none
  rlim_t Limit = RLIM_INFINITY;
  // Bytes, then hang up; the pipe then holds one page, so the tool writes at most that much past
  // what was read.
  std::size_t CloseOutAfter = std::numeric_limits<std::size_t>::max();
  std::string SignalAfter;  // once standard output holds this text, send Signal
  int Signal = 0;
  // Variables set (or, with an empty value, removed) in the tool's environment.
  std::vector<std::pair<std::string, std::string>> Env;
  // A program and its arguments that start the tool: run as Launcher..., tool, arguments...
  std::vector<std::string> Launcher;
  // The path of another built program to run in the tool's place (the sample generator), if any.
  std::string Program;
  // Descriptors 3 to this one stay open in the tool, on /dev/null and without close-on-exec, as
  // a careless parent leaves them. Above them the tool has none, whatever the test process holds.
  int InheritedUpTo = 0;
  std::vector<TOpenedFile> Opened;  // set up last, over any of the above (standard input too)
  // Runs the tool as an unprivileged user (BecomeUnprivileged), after it is placed in `cwd`.
  bool Unprivileged = false;
};

// The status a run reports when the machine refuses the resource limit.
constexpr int CannotLimit = 125;

// Defined under AddressSanitizer or ThreadSanitizer, which reserve terabytes of address space (no
// address-space limit leaves them room) and keep the faults they report (SIGSEGV, SIGBUS, SIGFPE).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORVEX_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MORVEX_UNDER_SANITIZER 1
#endif
#endif

// Under ThreadSanitizer every thread of the tool pays for each first touch of its shadow memory
// with a flush on every core it runs on: tests that repeat a many-thread run for its timing to
// vary repeat it fewer times, on fewer threads, there.
#ifdef __SANITIZE_THREAD__
constexpr bool UnderThreadSanitizer = true;
#else
constexpr bool UnderThreadSanitizer = false;
#endif

// Runs the built tool (TOOL_PATH) with `arguments` in directory `cwd`, standard input on
// /dev/null, and collects what its streams write into pipes or pseudo-terminals. SIGPIPE and
// SIGXFSZ are at their default action in the tool, which must cope with them itself.
ToolResult RunTool(const std::vector<std::string>& arguments, const std::string& cwd,
                   const RunOptions& options = {});

// A launcher under which every openat2 call of the tool fails with `errorName` ("EPERM", as a
// seccomp policy refuses it, or "ENOSYS", as an older kernel lacks it); for RunOptions::Launcher.
std::vector<std::string> NoOpenat2Launcher(const std::string& errorName);

// The resolved path of the built tool, as its messages quote it.
std::string ToolPath();

// `text` without the import's progress lines ("1 out of 2(0 %) Approx time left: 3 seconds"),
// which appear only once an import has run for a second, as it may on a loaded machine.
std::string WithoutProgress(const std::string& text);

}  // namespace testing_support
