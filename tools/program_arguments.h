#pragma once

// The command line of the helper programs (the sample generator, the benchmark's cache
// generator): one operand, `--help`, and `--` before an operand that begins with '-'. Anything
// else that begins with '-' is refused, so a mistyped option never becomes a folder's name.

#include <iostream>
#include <string>
#include <vector>

namespace tools {

// Reads the arguments of program `name`, which takes exactly one operand. Returns the status to
// end with at once: 0 after `usage` on standard output when --help is among the options; 2 after
// one line on standard error for an unknown option or another number of operands than one.
// Returns -1, with the operand in `operand`, when the program is to run.
inline int ReadProgramArguments(int argc, char** argv, const std::string& name,
                                const std::string& usage, std::string& operand) {
  bool options = true;
  bool help = false;
  std::string unknown;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (options && argument == "--") {
      options = false;
    } else if (options && argument == "--help") {
      help = true;
    } else if (options && argument.size() > 1 && argument[0] == '-') {
      if (unknown.empty()) unknown = argument;
    } else {
      operands.push_back(argument);
    }
  }
  if (help) {
    std::cout << usage;
    return 0;
  }
  if (!unknown.empty()) {
    std::cerr << name << ": unknown option \"" << unknown << "\" (--help shows the usage)\n";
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

}  // namespace tools
