// The test runner's ways of starting the tool in a hostile place: terminals for its streams,
// launchers in front of it, descriptors a careless parent leaks.

#include "support/run_tool.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cache_writer.h"
#include "support/temp_dir.h"

namespace {

using testing_support::RunOptions;
using testing_support::RunTool;
using testing_support::TempDir;
using testing_support::ToolResult;
using testing_support::TSink;

// A catalogue of one texture whose payload the data file lacks: -a writes a progress line to
// standard output and an error line to standard error.
void WriteFailingScene(const TempDir& dir) {
  testing_support::WriteCache(
      dir.Path(),
      {testing_support::Listed("gone", testing_support::FormatDXT1, 4, 4, {{1, 0, 0, 8}})});
}

TEST(RunTool, TerminalsPassTheToolsBytesUnchanged) {
  TempDir dir;
  WriteFailingScene(dir);
  const struct {
    const char* label;
    std::vector<std::string> args;
    TSink Out, Err;
  } cases[] = {
      {"usage text on a terminal", {}, TSink::Terminal, TSink::Pipe},
      {"both streams on terminals of their own", {"-a"}, TSink::Terminal, TSink::Terminal},
      {"standard error into standard output's terminal", {"-a"}, TSink::Terminal, TSink::IntoOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RunOptions piped;
    piped.Err = c.Err == TSink::IntoOut ? TSink::IntoOut : TSink::Pipe;
    const ToolResult want = RunTool(c.args, dir.Path(), piped);
    ASSERT_NE(want.Out.find("\r\n"), std::string::npos);
    RunOptions terminals;
    terminals.Out = c.Out;
    terminals.Err = c.Err;
    const ToolResult got = RunTool(c.args, dir.Path(), terminals);
    EXPECT_EQ(got.Out, want.Out);  // a terminal not made raw turns each LF into CR LF
    EXPECT_EQ(got.Err, want.Err);
    EXPECT_EQ(got.Status, want.Status);
  }
}

// The probe launcher reports what the tool is about to meet on standard error, then runs it.
TEST(RunTool, NoOpenat2RefusesOpenat2WithTheErrorAskedAndLetsTheToolRun) {
  TempDir dir;
  RunOptions plain;
  plain.Launcher = {PROBE_PATH, "openat2"};
  const ToolResult free = RunTool({}, dir.Path(), plain);
  if (free.Err != "openat2: 0\n") GTEST_SKIP() << "this kernel lacks openat2: " << free.Err;
  ASSERT_EQ(free.Status, 0);

  const struct {
    const char* name;
    int number;
  } cases[] = {{"EPERM", EPERM}, {"ENOSYS", ENOSYS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions refused;
    refused.Launcher = testing_support::NoOpenat2Launcher(c.name);
    refused.Launcher.insert(refused.Launcher.end(), {PROBE_PATH, "openat2"});
    const ToolResult r = RunTool({}, dir.Path(), refused);
    EXPECT_EQ(r.Err, "openat2: " + std::to_string(c.number) + "\n");
    EXPECT_EQ(r.Out, free.Out);  // the usage text: the tool ran as usual
    EXPECT_EQ(r.Status, 0);
  }
}

TEST(RunTool, InheritedDescriptorsStayOpenOnDevNullInTheTool) {
  TempDir dir;
  RunOptions options;
  options.Launcher = {PROBE_PATH, "descriptors"};
  const ToolResult clean = RunTool({}, dir.Path(), options);
  EXPECT_EQ(clean.Err, "descriptors:\n");
  options.InheritedUpTo = 6;
  const ToolResult leaky = RunTool({}, dir.Path(), options);
  EXPECT_EQ(leaky.Err, "descriptors: 3=/dev/null 4=/dev/null 5=/dev/null 6=/dev/null\n");
  EXPECT_EQ(leaky.Out, clean.Out);
  EXPECT_EQ(leaky.Status, 0);
}

}  // namespace
