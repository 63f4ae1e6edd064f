#include "cli/settings.h"

#include <unistd.h>

#include <iterator>
#include <string_view>
#include <utility>

#include "batch/options.h"

namespace cli {

const char* const Version = MORVEX_VERSION;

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

// Recognised only when the typed name is one of these in full, so that every other typed name
// goes through LongOptions exactly as it always has.
struct TLongOnlyOption {
  const char* Name;
  bool TakesValue;
  int Code;
};
const TLongOnlyOption LongOnlyOptions[] = {
    {"format", true, OptionFormat}, {"match", true, OptionMatch},      {"dir", true, OptionDir},
    {"help", false, OptionHelp},    {"version", false, OptionVersion}, {"json", false, OptionJson},
};

bool IsNonOption(const std::string& argument) {
  return argument.empty() || argument[0] != '-' || argument == "-";
}

// The names (or extensions) of every format in table order: "tga, png or dds", "tga|png|dds".
std::string Joined(std::string_view image::TImageFormatInfo::*field, std::string_view between,
                   std::string_view beforeLast) {
  std::string joined;
  constexpr std::size_t count = std::size(image::ImageFormats);
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) joined += k + 1 == count ? beforeLast : between;
    joined += image::ImageFormats[k].*field;
  }
  return joined;
}

std::string FormatNames() { return Joined(&image::TImageFormatInfo::Name, ", ", " or "); }

std::optional<image::TImageFormat> FormatNamed(const std::string& name) {
  for (const image::TImageFormatInfo& info : image::ImageFormats) {
    if (name == info.Name) return info.Format;
  }
  return std::nullopt;
}

// ASCII only: a path is bytes, not text of any locale.
bool EndsWithIgnoringCase(const std::string& text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  for (std::size_t k = 0; k < tail.size(); ++k) {
    char c = text[text.size() - tail.size() + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[k]) return false;
  }
  return true;
}

std::vector<std::string> HelpLines() {
  using image::TImageFormatInfo;
  return {
      UsageLines[0],
      "       [--format=" + Joined(&TImageFormatInfo::Name, "|", "|") +
          "] [--match=PATTERN]... [--dir=DIR] [--help] [--version]",
      "Lists a texture cache and exports its textures as images.",
      "",
      "Options:",
      "  -l, --list           list every texture: name, width, height - format - size",
      "  -h, --header FILE    the catalogue file (default texture.cache.hdr.rtc)",
      "  -d, --data FILE      the data file (default texture.cache.data.rtc)",
      "  -e, --export NAME    export the texture of exactly that name",
      "  -o, --output FILE    the file of -e (default texture.tga; texture.png or",
      "                       texture.dds with --format); without --format, a FILE",
      "                       ending in .png or .dds is written in that format",
      "  -n, --noalpha        make every pixel opaque (not with dds: it keeps the blocks)",
      "  -a, --all            export every texture to its name plus " +
          Joined(&TImageFormatInfo::Extension, ", ", " or "),
      "      --format=FORMAT  " + FormatNames() + ": the format of every export (default tga)",
      "      --match=PATTERN  list and export (-a) only the textures whose name matches",
      "                       a pattern, as fnmatch(3) does; may be given several times",
      "      --dir=DIR        -a writes beneath DIR, made if missing",
      "      --json           -l writes one JSON object a texture and line",
      "      --help           write this text and exit",
      "      --version        write the version and exit",
      "Letters group (-ln); a value is attached (-hFILE, --header=FILE) or the next",
      "argument; \"--\" ends the options. The long forms of -l to -a may be shortened",
      "to any unique part of their name.",
      "",
      "Exit status:",
      "  0    success",
      "  1    an export failed, the name was not found or --match selected nothing",
      "  " + std::to_string(ExitUsageError) + "    usage error",
      "  217  an error no export step handles (catalogue missing or malformed,",
      "       console unwritable)",
      "",
      "See morvextexture(1): man morvextexture",
  };
}

}  // namespace

image::TImageFormat NamedExportFormat(const TSettings& settings) {
  if (settings.Format) return *settings.Format;
  if (settings.OutputGiven) {
    for (const image::TImageFormatInfo& info : image::ImageFormats) {
      if (EndsWithIgnoringCase(settings.OutputFile, info.Extension)) return info.Format;
    }
  }
  return image::TImageFormat::Tga;
}

std::string NamedExportPath(const TSettings& settings) {
  if (settings.OutputGiven) return settings.OutputFile;
  return "texture" + std::string(image::InfoOf(NamedExportFormat(settings)).Extension);
}

image::TImageFormat BatchFormat(const TSettings& settings) {
  return settings.Format.value_or(image::TImageFormat::Tga);
}

TOptionParser::TOptionParser(std::vector<std::string> arguments, std::string programPath,
                             TLineSink report)
    : arguments_(std::move(arguments)),
      programPath_(std::move(programPath)),
      report_(std::move(report)) {}

int TOptionParser::NextOption(const std::string& optionString) {
  optionArgument_.clear();
  if (groupPosition_ == 0) {
    while (argumentIndex_ < arguments_.size() && IsNonOption(arguments_[argumentIndex_])) {
      ++argumentIndex_;
    }
    if (argumentIndex_ < arguments_.size() && arguments_[argumentIndex_] == "--") {
      argumentIndex_ = arguments_.size();  // everything after "--" is a non-option
    }
    if (argumentIndex_ >= arguments_.size()) return EndOfOptions;
    const std::string& argument = arguments_[argumentIndex_];
    if (argument.compare(0, 2, "--") == 0) return NextLongOption(argument);
    groupPosition_ = 1;  // the character after the dash
  }

  const std::string& argument = arguments_[argumentIndex_];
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
    optionArgument_ = arguments_[argumentIndex_++];  // the next argument, whatever it looks like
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
  for (const TLongOnlyOption& option : LongOnlyOptions) {
    if (typed == option.Name) {
      return TakeLongValue(argument, equals, option.Name, option.TakesValue, option.Code,
                           MalformedLongOnly);
    }
  }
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
  return TakeLongValue(argument, equals, found->Name, found->TakesValue,
                       static_cast<unsigned char>(found->Letter), MalformedOption);
}

int TOptionParser::TakeLongValue(const std::string& argument, std::size_t equals, const char* name,
                                 bool takesValue, int code, int malformed) {
  if (equals != std::string::npos) {
    if (!takesValue) {
      Report(std::string(": option \"--") + name + "\" doesn't allow an argument");
      return malformed;
    }
    optionArgument_ = argument.substr(equals + 1);
  } else if (takesValue) {
    if (argumentIndex_ >= arguments_.size()) {
      Report(std::string(": option ") + name + " requires an argument");
      return malformed;
    }
    optionArgument_ = arguments_[argumentIndex_++];
  }
  return code;
}

std::optional<int> ParseArguments(const std::vector<std::string>& arguments,
                                  const std::string& programPath, TSettings& settings,
                                  const TLineSink& writeLine) {
  if (arguments.empty()) {
    for (const char* line : UsageLines) writeLine(line);
    return 0;
  }
  const auto usageError = [&](const std::string& text) {
    writeLine(programPath + text);
    return ExitUsageError;
  };
  TOptionParser parser(arguments, programPath, writeLine);
  for (int code; (code = parser.NextOption(OptionString)) != EndOfOptions;) {
    const std::string& value = parser.OptionArgument();
    switch (code) {
      case 'a':
        settings.ExportAll = true;
        break;
      case 'd':
        settings.DataFile = value;
        break;
      case 'e':
        settings.ExportName = value;
        break;
      case 'h':
        settings.HeaderFile = value;
        break;
      case 'l':
        settings.ListNames = true;
        break;
      case 'n':
        settings.NoAlpha = true;
        break;
      case 'o':
        settings.OutputFile = value;
        settings.OutputGiven = true;
        break;
      case OptionFormat: {
        const std::optional<image::TImageFormat> format = FormatNamed(value);
        if (!format) {
          return usageError(": option \"--format\" takes " + FormatNames() +
                            ", not \"" + value + "\"");
        }
        settings.Format = format;
        break;
      }
      case OptionMatch:
        settings.Match.push_back(value);
        break;
      case OptionDir:
        if (value.empty()) return usageError(": option \"--dir\" takes a folder, not \"\"");
        settings.Dir = value;
        break;
      case OptionJson:
        settings.ListJson = true;
        break;
      case OptionHelp:
        for (const std::string& line : HelpLines()) writeLine(line);
        return 0;
      case OptionVersion:
        writeLine(std::string("morvextexture ") + Version);
        return 0;
      case MalformedLongOnly:
        return ExitUsageError;  // the parser wrote the line
      default:
        break;  // a malformed option of the table was reported and changes nothing
    }
  }
  if (settings.ListJson && !settings.ListNames) {
    return usageError(": option \"--json\" applies to -l, which is not given");
  }
  // DDS keeps the blocks as they are, so there is no pixel that -n could make opaque.
  if (settings.NoAlpha && NamedExportFormat(settings) == image::TImageFormat::Dds) {
    return usageError(": option -n does not apply to dds, which keeps the blocks as they are");
  }
  return std::nullopt;
}

const char* const ThreadsUsageError = "MORVEXTEXTURE_THREADS must be a number from 0 to 24";
static_assert(batch::MaxWorkers == 24, "ThreadsUsageError names the largest number");

bool ReadThreads(const char* value, std::optional<unsigned>& threads) {
  if (value == nullptr || *value == '\0') {
    threads.reset();
    return true;
  }
  unsigned number = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    number = number * 10 + static_cast<unsigned>(*c - '0');
    if (number > batch::MaxWorkers) return false;
  }
  threads = number;
  return true;
}

std::string ProgramPath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return path;
}

}  // namespace cli
