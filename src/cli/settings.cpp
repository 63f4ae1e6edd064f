#include "cli/settings.h"

#include <unistd.h>

#include <utility>

namespace cli {

const char* const UsageLines[8] = {
    "Usage: morvextexture [-l] [-a] [-n] [-h <file.rtc>] [-d <file.rtc>] [-e <name>] [-o "
    "<imagename>]",
    " -l : List all names",
    " -h : Header filename",
    " -d : Data filename",
    " -e : Export named texture",
    " -n : Discard alpha channel",
    " -o : Filename of outputted TGA texture. Outputted in highest resolution.",
    " -a : Export all.",
};

namespace {

const char* const OptionString = "ad:e:h:lo:n";

struct TLongOption {
  const char* Name;
  bool TakesValue;
  char Letter;
};
const TLongOption LongOptions[] = {
    {"header", true, 'h'}, {"data", true, 'd'},     {"list", false, 'l'}, {"export", true, 'e'},
    {"output", true, 'o'}, {"noalpha", false, 'n'}, {"all", false, 'a'},
};

bool IsNonOption(const std::string& argument) {
  return argument.empty() || argument[0] != '-' || argument == "-";
}

}  // namespace

TOptionParser::TOptionParser(std::vector<std::string> arguments, std::string programPath,
                             TLineSink report)
    : arguments_(std::move(arguments)),
      programPath_(std::move(programPath)),
      report_(std::move(report)) {}

std::string TOptionParser::Argument(std::size_t index) const {
  return arguments_[index].substr(0, ArgumentLimit);
}

int TOptionParser::NextOption(const std::string& optionString) {
  optionArgument_.clear();
  if (groupPosition_ == 0) {
    while (argumentIndex_ < arguments_.size() && IsNonOption(Argument(argumentIndex_))) {
      ++argumentIndex_;
    }
    if (argumentIndex_ < arguments_.size() && Argument(argumentIndex_) == "--") {
      argumentIndex_ = arguments_.size();  // everything after "--" is a non-option
    }
    if (argumentIndex_ >= arguments_.size()) return EndOfOptions;
    const std::string argument = Argument(argumentIndex_);
    if (argument.compare(0, 2, "--") == 0) return NextLongOption(argument);
    groupPosition_ = 1;  // the character after the dash
  }

  const std::string argument = Argument(argumentIndex_);
  const char c = argument[groupPosition_++];
  if (groupPosition_ >= argument.size()) {
    ++argumentIndex_;
    groupPosition_ = 0;
  }
  const std::size_t at = c == ':' ? std::string::npos : optionString.find(c);
  if (at == std::string::npos) {
    Report(std::string(": illegal option -- ") + c);
    return MalformedOption;
  }
  if (at + 1 >= optionString.size() || optionString[at + 1] != ':') {
    return static_cast<unsigned char>(c);
  }
  if (groupPosition_ != 0) {
    optionArgument_ = argument.substr(groupPosition_);  // the rest of this argument
    ++argumentIndex_;
  } else if (argumentIndex_ < arguments_.size()) {
    optionArgument_ = Argument(argumentIndex_++);  // the next argument, whatever it looks like
  } else {
    Report(std::string(": option requires an argument -- ") + c);
    return MalformedOption;
  }
  groupPosition_ = 0;
  return static_cast<unsigned char>(c);
}

int TOptionParser::NextLongOption(const std::string& argument) {
  ++argumentIndex_;
  const std::size_t equals = argument.find('=', 2);
  const std::string typed =
      argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
  // The typed name may stand anywhere within an entry's name; a match of equal length wins.
  const TLongOption* found = nullptr;
  bool ambiguous = false;
  if (!typed.empty()) {
    for (const TLongOption& option : LongOptions) {
      const std::string name = option.Name;
      if (name.find(typed) == std::string::npos) continue;
      if (name.size() == typed.size()) {
        found = &option;
        ambiguous = false;
        break;
      }
      if (found == nullptr) {
        found = &option;
      } else {
        ambiguous = true;
      }
    }
  }
  if (ambiguous) {
    Report(": option \"" + typed + "\" is ambiguous");
    return MalformedOption;
  }
  if (found == nullptr) {
    Report(" unrecognized option \"--" + typed + "\"");
    return MalformedOption;
  }
  if (equals != std::string::npos) {
    if (!found->TakesValue) {
      Report(std::string(": option \"--") + found->Name + "\" doesn't allow an argument");
      return MalformedOption;
    }
    optionArgument_ = argument.substr(equals + 1);
  } else if (found->TakesValue) {
    if (argumentIndex_ >= arguments_.size()) {
      Report(std::string(": option ") + found->Name + " requires an argument");
      return MalformedOption;
    }
    optionArgument_ = Argument(argumentIndex_++);
  }
  return static_cast<unsigned char>(found->Letter);
}

bool ParseArguments(const std::vector<std::string>& arguments, const std::string& programPath,
                    TSettings& settings, const TLineSink& writeLine) {
  if (arguments.empty()) {
    for (const char* line : UsageLines) writeLine(line);
    return false;
  }
  TOptionParser parser(arguments, programPath, writeLine);
  for (int code; (code = parser.NextOption(OptionString)) != EndOfOptions;) {
    switch (code) {
      case 'a':
        settings.ExportAll = true;
        break;
      case 'd':
        settings.DataFile = parser.OptionArgument();
        break;
      case 'e':
        settings.ExportName = parser.OptionArgument();
        break;
      case 'h':
        settings.HeaderFile = parser.OptionArgument();
        break;
      case 'l':
        settings.ListNames = true;
        break;
      case 'n':
        settings.NoAlpha = true;
        break;
      case 'o':
        settings.OutputFile = parser.OptionArgument();
        break;
      default:
        break;  // a malformed option was reported and changes nothing
    }
  }
  return true;
}

std::string ProgramPath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return path;
}

}  // namespace cli
