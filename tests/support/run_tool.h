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

// Where a standard stream of the tool goes.
enum class TSink { Pipe, Closed, DevFull, IntoOut };

struct RunOptions {
  TSink Out = TSink::Pipe;
  TSink Err = TSink::Pipe;
  bool OneCore = false;    // pinned to a single processor, so the tool works on one thread
  int LimitResource = -1;  // a resource limit for the tool (RLIMIT_FSIZE, RLIMIT_AS, ...), or none
  rlim_t Limit = RLIM_INFINITY;
  std::size_t CloseOutAfter = std::numeric_limits<std::size_t>::max();  // bytes, then hang up
  std::string SignalAfter;  // once standard output holds this text, send Signal
  int Signal = 0;
  // Variables set (or, with an empty value, removed) in the tool's environment.
  std::vector<std::pair<std::string, std::string>> Env;
};

// The status a run reports when the machine refuses the resource limit.
constexpr int CannotLimit = 125;

// Runs the built tool (TOOL_PATH) with `arguments` in directory `cwd`, standard input on
// /dev/null, and collects what its streams write into pipes. SIGPIPE and SIGXFSZ are at their
// default action in the tool, which must cope with them itself.
ToolResult RunTool(const std::vector<std::string>& arguments, const std::string& cwd,
                   const RunOptions& options = {});

// The resolved path of the built tool, as its messages quote it.
std::string ToolPath();

}  // namespace testing_support
