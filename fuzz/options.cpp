// Parses an arbitrary argument list (the input split on zero bytes) and checks what the settings,
// the written lines and the exit status may hold.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "cli/settings.h"
#include "fuzz_support.h"

namespace {

const std::string ProgramPath = "fuzz_options";

// Every setting as text, so that a change from the default shows. A setting left out here goes
// unchecked.
std::vector<std::pair<const char*, std::string>> Fields(const cli::TSettings& s) {
  std::string match;
  for (const std::string& pattern : s.Match) match += "[" + pattern + "]";
  return {{"HeaderFile", s.HeaderFile},
          {"DataFile", s.DataFile},
          {"ListNames", std::to_string(s.ListNames)},
          {"ExportName", s.ExportName},
          {"OutputFile", s.OutputFile},
          {"ExportAll", std::to_string(s.ExportAll)},
          {"NoAlpha", std::to_string(s.NoAlpha)},
          {"Format", s.Format ? std::string(image::InfoOf(*s.Format).Name) : "none"},
          {"Match", match},
          {"Dir", s.Dir},
          {"OutputGiven", std::to_string(s.OutputGiven)},
          {"ListJson", std::to_string(s.ListJson)}};
}

// Values an option of the table may be given to show what it does: any text, and its choices.
std::vector<std::string> SampleValues(const cli::TOption& option) {
  std::vector<std::string> values = {"x"};
  for (std::size_t from = 0; !option.Choices.empty();) {
    const std::size_t bar = option.Choices.find('|', from);
    values.push_back(option.Choices.substr(from, bar - from));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  return values;
}

// What each option of the table does when given alone: the settings it fills, or the lines it
// ends the run with 0 after (--help, --version).
struct TEffect {
  const cli::TOption* Option;
  std::vector<std::string> Fills;
  std::vector<std::string> StopLines;
  bool Stops = false;
};

const std::vector<TEffect>& Effects() {
  static const std::vector<TEffect> effects = [] {
    std::vector<TEffect> all;
    const auto defaults = Fields(cli::TSettings{});
    for (const cli::TOption& option : cli::Options()) {
      TEffect effect{&option, {}, {}};
      for (const std::string& value : SampleValues(option)) {
        cli::TSettings settings;
        std::vector<std::string> lines;
        const cli::TLineSink sink = [&](const std::string& line) { lines.push_back(line); };
        const std::optional<int> exit = option.Apply(value, {settings, ProgramPath, sink});
        if (exit == 0) {
          effect.Stops = true;
          effect.StopLines = lines;
        }
        const auto fields = Fields(settings);
        for (std::size_t k = 0; k < fields.size(); ++k) {
          if (fields[k] != defaults[k]) effect.Fills.push_back(fields[k].first);
        }
      }
      all.push_back(effect);
    }
    return all;
  }();
  return effects;
}

// Whether some argument could have asked for `option`: a dash and its letter among others, or
// "--" and part of its name (all of it for a long-only option).
bool Mentions(const std::vector<std::string>& arguments, const cli::TOption& option) {
  for (const std::string& argument : arguments) {
    if (argument.size() < 2 || argument[0] != '-') continue;
    if (argument[1] != '-') {
      if (option.Letter != 0 && argument.find(option.Letter) != std::string::npos) return true;
      continue;
    }
    const std::string typed = argument.substr(2, argument.find('=', 2) - 2);
    if (option.Letter == 0 ? typed == option.Name
                           : !typed.empty() && option.Name.find(typed) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The option spellings of the table, one libFuzzer dictionary entry a line.
std::string Dictionary() {
  std::string dictionary = "\"--\"\n";
  for (const cli::TOption& option : cli::Options()) {
    if (option.Letter != 0) dictionary += std::string("\"-") + option.Letter + "\"\n";
    dictionary += "\"--" + option.Name + "\"\n";
    if (option.Value.empty()) continue;
    dictionary += "\"--" + option.Name + "=\"\n";
    for (const std::string& value : SampleValues(option)) dictionary += "\"" + value + "\"\n";
  }
  return dictionary;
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
  std::vector<const char*> flags = fuzzsupport::MemoryFlags();
  // The spellings of every option of the table, so that the fuzzer meets each one early.
  static const std::string dictionary = fuzzsupport::ScratchDir() + "/options.dict";
  const std::string entries = Dictionary();
  fuzzsupport::WriteWholeFile(dictionary, reinterpret_cast<const std::uint8_t*>(entries.data()),
                              entries.size());
  static const std::string dictionaryFlag = "-dict=" + dictionary;
  flags.push_back(dictionaryFlag.c_str());
  fuzzsupport::AddDefaultFlags(argc, argv, flags);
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
    const TEffect* stop = nullptr;
    for (const TEffect& effect : Effects()) {
      if (effect.Stops && EndsWith(lines, effect.StopLines) && given("--" + effect.Option->Name)) {
        stop = &effect;
      }
    }
    FUZZ_CHECK(stop != nullptr, "ended with 0 without an option that ends the run so");
    messages -= stop->StopLines.size();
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
  FUZZ_CHECK(!settings.ListJson || settings.ListNames, "--json without -l went on");
  using image::TImageFormat;
  const bool namedDds =
      !settings.ExportName.empty() && cli::NamedExportFormat(settings) == TImageFormat::Dds;
  const bool batchDds = settings.ExportAll && cli::BatchFormat(settings) == TImageFormat::Dds;
  FUZZ_CHECK(!(settings.NoAlpha && (namedDds || batchDds)), "-n with a DDS export went on");

  // A setting changes only when some argument could have asked for an option that fills it.
  const auto fields = Fields(settings);
  const auto defaults = Fields(initial);
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (fields[k] == defaults[k]) continue;
    bool asked = false;
    for (const TEffect& effect : Effects()) {
      const bool fills = std::find(effect.Fills.begin(), effect.Fills.end(), fields[k].first) !=
                         effect.Fills.end();
      asked = asked || (fills && Mentions(arguments, *effect.Option));
    }
    FUZZ_CHECK(asked, std::string(fields[k].first) + " set without an option that fills it");
  }
  return 0;
}
