#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct ToolResult {
  int Status = -1;        // exit status, or -1 when ended by a signal
  int Signal = 0;         // the signal that ended it, if any
  std::string Out;        // standard output bytes
  std::string Err;        // standard error bytes
};

struct RunOptions {
  bool OneCore = false;      // pinned to a single processor, so the tool works on one thread
  bool CloseStderr = false;  // started with standard error closed
};

// Runs the built tool (TOOL_PATH) with `arguments` in directory `cwd`, standard input on
// /dev/null, and collects both output streams.
ToolResult RunTool(const std::vector<std::string>& arguments, const std::string& cwd,
                   const RunOptions& options = {});

// The resolved path of the built tool, as its messages quote it.
std::string ToolPath();

}  // namespace testing_support
