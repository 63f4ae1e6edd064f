// Parses an arbitrary argument list (the input split on zero bytes) and checks what the settings,
// the written lines and the exit status may hold.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "cli/settings.h"
#include "fuzz_support.h"

namespace {

const std::string ProgramPath = "fuzz_options";

// The lines of a run that asks only for `argument`: the help text or the version line.
std::vector<std::string> LinesOf(const std::string& argument) {
  cli::TSettings settings;
  std::vector<std::string> lines;
  cli::ParseArguments({argument}, ProgramPath, settings,
                      [&](const std::string& line) { lines.push_back(line); });
  return lines;
}

bool EndsWith(const std::vector<std::string>& lines, const std::vector<std::string>& tail) {
  return lines.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), lines.end() - tail.size());
}

// A value comes from one argument, whole: all of it, or the part after "-x" or "--name=".
bool ComesFromAnArgument(const std::string& value, const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument.size() >= value.size() &&
        argument.compare(argument.size() - value.size(), value.size(), value) == 0) {
      return true;
    }
  }
  return false;
}

void CheckText(const std::string& label, const std::string& value, const std::string& initial,
               const std::vector<std::string>& arguments) {
  FUZZ_CHECK(value == initial || ComesFromAnArgument(value, arguments),
             label + " is no tail of any argument");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzsupport::AddDefaultFlags(argc, argv, fuzzsupport::MemoryFlags());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::string> helpLines = LinesOf("--help");
  static const std::vector<std::string> versionLines = LinesOf("--version");

  std::vector<std::string> arguments;
  if (size > 0) {
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t start = 0;
    for (std::size_t k = 0; k <= size; ++k) {
      if (k == size || data[k] == 0) {
        arguments.emplace_back(text + start, k - start);
        start = k + 1;
      }
    }
  }

  cli::TSettings settings;
  const cli::TSettings initial = settings;
  std::vector<std::string> lines;
  std::optional<int> exit;
  try {
    exit = cli::ParseArguments(arguments, ProgramPath, settings,
                               [&](const std::string& line) { lines.push_back(line); });
  } catch (const base::Exception&) {
    fuzzsupport::Fail("the parser raised an error of the family");
  }

  if (arguments.empty()) {
    FUZZ_CHECK(exit == 0, "an empty list did not end with 0");
    FUZZ_CHECK(lines.size() == 8, "usage text not written");
    return 0;
  }
  const auto given = [&](const std::string& exact) {
    return std::find(arguments.begin(), arguments.end(), exact) != arguments.end();
  };
  FUZZ_CHECK(!exit || *exit == 0 || *exit == cli::ExitUsageError,
             "exit status " + std::to_string(*exit));
  std::size_t messages = lines.size();  // the parser's lines, ahead of a help text or version
  if (exit == 0) {
    if (EndsWith(lines, helpLines) && given("--help")) {
      messages -= helpLines.size();
    } else {
      FUZZ_CHECK(EndsWith(lines, versionLines) && given("--version"),
                 "ended with 0 without --help or --version");
      messages -= versionLines.size();
    }
  }
  if (exit == cli::ExitUsageError) FUZZ_CHECK(messages > 0, "a usage error without its line");
  std::size_t longest = 0;
  for (const std::string& argument : arguments) longest = std::max(longest, argument.size());
  for (std::size_t k = 0; k < messages; ++k) {
    const std::string& line = lines[k];
    FUZZ_CHECK(line.compare(0, ProgramPath.size(), ProgramPath) == 0,
               "message without the program path: " + line);
    // A message quotes at most one argument, or part of one, and a fixed text around it.
    FUZZ_CHECK(line.size() <= ProgramPath.size() + longest + 96, "message too long");
  }
  if (exit) return 0;

  CheckText("HeaderFile", settings.HeaderFile, initial.HeaderFile, arguments);
  CheckText("DataFile", settings.DataFile, initial.DataFile, arguments);
  CheckText("ExportName", settings.ExportName, initial.ExportName, arguments);
  CheckText("OutputFile", settings.OutputFile, initial.OutputFile, arguments);
  FUZZ_CHECK(settings.OutputGiven || settings.OutputFile == initial.OutputFile,
             "OutputFile changed without OutputGiven");
  for (const std::string& pattern : settings.Match) CheckText("a pattern", pattern, "", arguments);
  CheckText("Dir", settings.Dir, initial.Dir, arguments);
  FUZZ_CHECK(settings.Dir.empty() || given("--dir") ||
                 ComesFromAnArgument("--dir=" + settings.Dir, arguments),
             "Dir set without --dir");
  if (settings.Format) {
    const std::string name(image::InfoOf(*settings.Format).Name);
    FUZZ_CHECK(given("--format=" + name) || given(name), "Format set without --format");
  }
  FUZZ_CHECK(!(settings.NoAlpha && cli::NamedExportFormat(settings) == image::TImageFormat::Dds),
             "-n with DDS output went on");

  // A flag is set only when some argument could have asked for it.
  auto mentions = [&](char letter, const char* longName) {
    for (const std::string& argument : arguments) {
      if (argument.size() >= 2 && argument[0] == '-' &&
          argument.find(letter) != std::string::npos) {
        return true;
      }
      if (argument.compare(0, 2, "--") == 0 &&
          std::string(longName).find(argument.substr(2, 1)) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  FUZZ_CHECK(!settings.ListNames || mentions('l', "list"), "ListNames set without -l");
  FUZZ_CHECK(!settings.ExportAll || mentions('a', "all"), "ExportAll set without -a");
  FUZZ_CHECK(!settings.NoAlpha || mentions('n', "noalpha"), "NoAlpha set without -n");
  return 0;
}
