// The sample generator as a user starts it: its command line, a cache the tool reads, and the
// README's examples, which run on that cache.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

using testing_support::RunOptions;
using testing_support::RunTool;
using testing_support::TempDir;
using testing_support::ToolPath;
using testing_support::ToolResult;

ToolResult RunMakeSample(const std::vector<std::string>& arguments, const std::string& cwd) {
  RunOptions options;
  options.Program = MAKE_SAMPLE_PATH;
  return RunTool(arguments, cwd, options);
}

TEST(MakeSampleTest, HelpAndMistakesMakeNoFolder) {
  // clang-format off
  const struct {
    const char* label;
    std::vector<std::string> Args;
    int Status;
    bool Usage;         // the usage text on standard output
    std::string Error;  // the line on standard error
  } cases[] = {
      {"--help", {"--help"}, 0, true, ""},
      {"--help after the folder", {"out", "--help"}, 0, true, ""},
      {"an unknown long option", {"--hepl"}, 2, false,
       "morvex_make_sample: unknown option \"--hepl\" (--help shows the usage)\n"},
      {"an unknown letter before the folder", {"-x", "out"}, 2, false,
       "morvex_make_sample: unknown option \"-x\" (--help shows the usage)\n"},
      {"no folder", {}, 2, false,
       "morvex_make_sample: one operand expected, 0 given (--help shows the usage)\n"},
      {"two folders", {"a", "b"}, 2, false,
       "morvex_make_sample: one operand expected, 2 given (--help shows the usage)\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const ToolResult r = RunMakeSample(c.Args, dir.Path());
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Out.rfind("Usage: morvex_make_sample [--] DIR\n", 0) == 0, c.Usage) << r.Out;
    EXPECT_EQ(r.Err, c.Error);
    EXPECT_EQ(dir.Listing(), "");
  }
}

TEST(MakeSampleTest, WritesACacheTheToolLists) {
  TempDir dir;
  // After "--" a name that looks like an option is a folder like any other.
  const ToolResult made = RunMakeSample({"--", "--help"}, dir.Path());
  ASSERT_EQ(made.Status, 0) << made.Err;
  EXPECT_EQ(made.Out + made.Err, "");
  EXPECT_EQ(dir.Listing(), "--help");
  const ToolResult listed = RunTool({"-l"}, dir / "--help");
  EXPECT_EQ(listed.Status, 0);
  EXPECT_EQ(listed.Out,
            "ui/button, 64, 64 - 00000207 - 00001000\r\n"
            "ui/icons, 64, 32 - 00000205 - 00000400\r\n"
            "ui/logo, 64, 64 - 00000207 - 00001000\r\n"
            "fonts/main, 64, 64 - 00000205 - 00000800\r\n"
            "world/grass, 128, 64 - 00000205 - 00001000\r\n"
            "world/rock, 32, 32 - 00000207 - 00000570\r\n");
}

// The lines of the ```sh blocks in the README's "## Usage" section, in order.
std::vector<std::string> ReadmeExampleLines() {
  std::ifstream readme(README_PATH);
  std::vector<std::string> lines;
  bool inUsage = false;
  bool inBlock = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.compare(0, 3, "## ") == 0) inUsage = line == "## Usage";
    if (!inUsage) continue;
    if (line.compare(0, 3, "```") == 0) {
      inBlock = !inBlock && line == "```sh";
    } else if (inBlock) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Every example of the README runs as written in the sample that scripts/demo.sh makes, one after
// the other in one folder (the import's undo needs the import before it), through sh with the
// built tool first on the PATH. A pipeline runs up to its first "|": what it feeds (jq) is the
// user's, not the tests' to install.
TEST(MakeSampleTest, TheReadmeExamplesRunInTheSampleOnAllThreads) {
  const std::vector<std::string> lines = ReadmeExampleLines();
  ASSERT_GE(lines.size(), 5u) << "no ```sh examples in the Usage section of " << README_PATH;
  TempDir dir;
  ASSERT_EQ(RunMakeSample({"sample"}, dir.Path()).Status, 0);
  RunOptions shell;
  shell.Program = "/bin/sh";
  const char* path = std::getenv("PATH");
  shell.Env = {{"PATH", std::filesystem::path(ToolPath()).parent_path().string() + ":" +
                            (path != nullptr ? path : "/usr/bin:/bin")}};
  for (const std::string& line : lines) {
    const std::string command = line.substr(0, line.find(" | "));
    const ToolResult r = RunTool({"-c", command}, dir / "sample", shell);
    EXPECT_EQ(r.Status, 0) << command << "\n" << r.Out << r.Err;
  }
}

}  // namespace
