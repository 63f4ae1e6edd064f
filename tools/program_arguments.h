#pragma once

// The command line of the helper programs (the sample and cache generators, the image editor, the
// benchmark's cache generator): one operand, `--help`, the program's own options spelled in full
// (`--name=VALUE`, or `--name` alone for one that takes no value), and `--` before an operand that
// begins with '-'. Anything else that begins with '-' is refused, so a mistyped option never
// becomes a file's name.

#include <iostream>
#include <string>
#include <vector>

namespace tools {

// An option a program takes besides --help.
struct TProgramOption {
  std::string Name;  // without "--"
  bool TakesValue = false;
};

// An option as given, in the order of the command line.
struct TGivenOption {
  std::string Name;
  std::string Value;  // empty for one that takes no value
};

// Reads the arguments of program `name`, which takes exactly one operand and the options `known`.
// Returns the status to end with at once: 0 after `usage` on standard output when --help is among
// the options; 2 after one line on standard error for an unknown option, an option without the
// value it takes or with one it does not take, or another number of operands than one. Returns
// -1, with the operand in `operand` and the options in `given`, when the program is to run.
inline int ReadProgramArguments(int argc, char** argv, const std::string& name,
                                const std::string& usage, const std::vector<TProgramOption>& known,
                                std::vector<TGivenOption>& given, std::string& operand) {
  bool options = true;
  bool help = false;
  std::string mistake;  // the first, as the line says it
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (options && argument == "--") {
      options = false;
      continue;
    }
    if (options && argument == "--help") {
      help = true;
      continue;
    }
    if (!options || argument.size() < 2 || argument[0] != '-') {
      operands.push_back(argument);
      continue;
    }
    const std::size_t equals = argument.find('=');
    const std::string typed = argument.substr(0, equals);
    const TProgramOption* option = nullptr;
    for (const TProgramOption& k : known) {
      if (typed == "--" + k.Name) option = &k;
    }
    if (!mistake.empty()) continue;
    if (option == nullptr) {
      mistake = "unknown option \"" + argument + "\"";
    } else if (option->TakesValue && equals == std::string::npos) {
      mistake = "option \"" + typed + "\" takes a value: " + typed + "=VALUE";
    } else if (!option->TakesValue && equals != std::string::npos) {
      mistake = "option \"" + typed + "\" takes no value";
    } else {
      given.push_back(
          {option->Name, equals == std::string::npos ? "" : argument.substr(equals + 1)});
    }
  }
  if (help) {
    std::cout << usage;
    return 0;
  }
  if (!mistake.empty()) {
    std::cerr << name << ": " << mistake << " (--help shows the usage)\n";
    return 2;
  }
  if (operands.size() != 1) {
    std::cerr << name << ": one operand expected, " << operands.size()
              << " given (--help shows the usage)\n";
    return 2;
  }
  operand = operands.front();
  return -1;
}

// The same for a program that takes no option but --help.
inline int ReadProgramArguments(int argc, char** argv, const std::string& name,
                                const std::string& usage, std::string& operand) {
  std::vector<TGivenOption> none;
  return ReadProgramArguments(argc, argv, name, usage, {}, none, operand);
}

}  // namespace tools
