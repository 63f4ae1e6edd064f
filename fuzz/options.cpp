// Parses an arbitrary argument list (the input split on zero bytes) and checks what the settings
// and the reported lines may hold.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"
#include "cli/settings.h"
#include "fuzz_support.h"

namespace {

const std::string ProgramPath = "fuzz_options";

// A value comes from one argument: all of it, or the part after "-x" or "--name=".
bool ComesFromAnArgument(const std::string& value, const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    const std::string seen = argument.substr(0, cli::ArgumentLimit);
    if (seen.size() >= value.size() &&
        seen.compare(seen.size() - value.size(), value.size(), value) == 0) {
      return true;
    }
  }
  return false;
}

void CheckText(const std::string& label, const std::string& value, const std::string& initial,
               const std::vector<std::string>& arguments) {
  FUZZ_CHECK(value.size() <= cli::ArgumentLimit,
             label + " holds " + std::to_string(value.size()) + " bytes");
  FUZZ_CHECK(value == initial || ComesFromAnArgument(value, arguments),
             label + " is no tail of any argument");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzsupport::AddDefaultFlags(argc, argv, fuzzsupport::MemoryFlags());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
  bool parsed = false;
  try {
    parsed = cli::ParseArguments(arguments, ProgramPath, settings,
                                 [&](const std::string& line) { lines.push_back(line); });
  } catch (const base::Exception&) {
    fuzzsupport::Fail("the parser raised an error of the family");
  }

  if (arguments.empty()) {
    FUZZ_CHECK(!parsed, "an empty list was parsed");
    FUZZ_CHECK(lines.size() == 8, "usage text not written");
    return 0;
  }
  FUZZ_CHECK(parsed, "a list was not parsed");
  for (const std::string& line : lines) {
    FUZZ_CHECK(line.compare(0, ProgramPath.size(), ProgramPath) == 0,
               "message without the program path: " + line);
    // A message quotes at most one argument's first bytes and a fixed text around them.
    FUZZ_CHECK(line.size() <= ProgramPath.size() + cli::ArgumentLimit + 64, "message too long");
  }
  CheckText("HeaderFile", settings.HeaderFile, initial.HeaderFile, arguments);
  CheckText("DataFile", settings.DataFile, initial.DataFile, arguments);
  CheckText("ExportName", settings.ExportName, initial.ExportName, arguments);
  CheckText("OutputFile", settings.OutputFile, initial.OutputFile, arguments);

  // A flag is set only when some argument could have asked for it.
  auto mentions = [&](char letter, const char* longName) {
    for (const std::string& argument : arguments) {
      const std::string seen = argument.substr(0, cli::ArgumentLimit);
      if (seen.size() >= 2 && seen[0] == '-' && seen.find(letter) != std::string::npos) return true;
      if (seen.compare(0, 2, "--") == 0 &&
          std::string(longName).find(seen.substr(2, 1)) != std::string::npos) {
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
