/*
 * Turns the command line into settings, or into an exit status when the run must not go on. One
 * table of options drives it all: the parser looks names and letters up in it, the help text is
 * made from it, and each row's handler stores the value. ParseArguments pulls codes from
 * TOptionParser one by one, maps each back to its row, applies it, and checks only after the last
 * one which options go together. Handlers and checks share a convention: an empty optional means
 * go on, a value is the exit status.
 */
#include "cli/settings.h"

#include <unistd.h>

#include <cassert>
#include <iterator>
#include <string_view>
#include <utility>

#include "batch/plan.h"

namespace cli {

const char* const Version = MORVEX_VERSION;

// Eight entries, the first made of two adjacent literals; a comma lost between others would join
// them just as silently. A run without arguments writes all eight, while the help text takes only
// the first, whose length also sets the wrap width of the long-only synopsis.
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

// A lone "-" and an empty argument are no options; the parser steps over them and goes on looking
// behind them.
bool IsNonOption(const std::string& argument) {
  return argument.empty() || argument[0] != '-' || argument == "-";
}

// One field of every row of `table` in order: "tga, png or dds", "fast|normal|best".
template <typename TInfo, std::size_t Count>
std::string Joined(const TInfo (&table)[Count], std::string_view TInfo::*field,
                   std::string_view between, std::string_view beforeLast) {
  std::string joined;
  for (std::size_t k = 0; k < Count; ++k) {
    // The separator goes before each name but the first, and the last gets its own: three names
    // give "a, b or c", a single one no separator at all.
    if (k > 0) joined += k + 1 == Count ? beforeLast : between;
    joined += table[k].*field;
  }
  return joined;
}

std::string FormatNames() {
  return Joined(image::ImageFormats, &image::TImageFormatInfo::Name, ", ", " or ");
}

std::string QualityNames(std::string_view between, std::string_view beforeLast) {
  return Joined(image::Qualities, &image::TQualityInfo::Name, between, beforeLast);
}

// The name must match exactly, case included: "PNG" is not "png".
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
    // Only `text` is lowered, so `tail` must come in lower case or it never matches.
    char c = text[text.size() - tail.size() + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[k]) return false;
  }
  return true;
}

// The member pointer is a template argument, so each flag gets a plain function of the one
// signature the option table holds. A flag has no value, hence the unnamed first parameter.
template <bool TSettings::*Flag>
std::optional<int> SetFlag(const std::string&, const TOptionUse& use) {
  use.Settings.*Flag = true;
  return std::nullopt;
}

// Given twice, the later value replaces the earlier one. An empty value is stored as it is, so
// "--export=" leaves the export by name switched off.
template <std::string TSettings::*Text>
std::optional<int> SetText(const std::string& value, const TOptionUse& use) {
  use.Settings.*Text = value;
  return std::nullopt;
}

std::optional<int> SetOutput(const std::string& value, const TOptionUse& use) {
  use.Settings.OutputFile = value;
  // Kept apart from the text because the default path and format depend on whether -o was given,
  // even with an empty value.
  use.Settings.OutputGiven = true;
  return std::nullopt;
}

std::optional<int> SetFormat(const std::string& value, const TOptionUse& use) {
  const std::optional<image::TImageFormat> format = FormatNamed(value);
  if (!format) {
    return use.UsageError(": option \"--format\" takes " + FormatNames() + ", not \"" + value +
                          "\"");
  }
  use.Settings.Format = format;
  return std::nullopt;
}

// Patterns add up instead of replacing one another. An empty pattern still counts as given and
// then matches nothing but an empty name.
std::optional<int> AddMatch(const std::string& value, const TOptionUse& use) {
  use.Settings.Match.push_back(value);
  return std::nullopt;
}

std::optional<int> SetDir(const std::string& value, const TOptionUse& use) {
  // An empty Dir means that --dir was not given, and the export would then write beneath the
  // current directory; so an empty value is refused, not stored.
  if (value.empty()) return use.UsageError(": option \"--dir\" takes a folder, not \"\"");
  use.Settings.Dir = value;
  return std::nullopt;
}

std::optional<int> SetImport(const std::string& value, const TOptionUse& use) {
  // The rest of the program tells an import by a non-empty ImportDir; an empty value would
  // silently turn the import off.
  if (value.empty()) return use.UsageError(": option \"--import\" takes a folder, not \"\"");
  use.Settings.ImportDir = value;
  return std::nullopt;
}

// The setting is an optional, so that ParseArguments can tell a --quality given without --import
// from none at all.
std::optional<int> SetQuality(const std::string& value, const TOptionUse& use) {
  for (const image::TQualityInfo& info : image::Qualities) {
    if (value != info.Name) continue;
    use.Settings.Quality = info.Quality;
    return std::nullopt;
  }
  return use.UsageError(": option \"--quality\" takes " + QualityNames(", ", " or ") + ", not \"" +
                        value + "\"");
}

std::optional<int> SetCacheOut(const std::string& value, const TOptionUse& use) {
  // An empty CacheOut reads as not given, and a user who meant another folder would have the cache
  // itself changed.
  if (value.empty()) return use.UsageError(": option \"--cache-out\" takes a folder, not \"\"");
  use.Settings.CacheOut = value;
  return std::nullopt;
}

// One word an option takes, and the setting it stands for.
template <typename T>
struct TWord {
  std::string_view Name;
  T Value;
};

// The usage error lists the words in this order. The choices shown in the help are spelled out
// again in the table of MakeOptions, so a new word must be added there too.
constexpr TWord<batch::TMipLevels> MipsWords[] = {
    {"rebuild", batch::TMipLevels::Rebuild},
    {"keep", batch::TMipLevels::Keep},
};

constexpr TWord<batch::THiddenColours> HiddenColoursWords[] = {
    {"texture", batch::THiddenColours::Texture},
    {"image", batch::THiddenColours::Image},
};

// `setting` from the word of `words` that `value` spells, else a usage error that lists them.
template <typename T, std::size_t Count>
std::optional<int> SetWord(const std::string& value, const TOptionUse& use, std::string_view option,
                           const TWord<T> (&words)[Count], std::optional<T>& setting) {
  // Words are compared exactly. On an unknown one `setting` keeps what it had, and the returned
  // status ends the parse.
  for (const TWord<T>& word : words) {
    if (value != word.Name) continue;
    setting = word.Value;
    return std::nullopt;
  }
  return use.UsageError(": option \"--" + std::string(option) + "\" takes " +
                        Joined(words, &TWord<T>::Name, ", ", " or ") + ", not \"" + value + "\"");
}

std::optional<int> SetMips(const std::string& value, const TOptionUse& use) {
  return SetWord(value, use, "mips", MipsWords, use.Settings.Mips);
}

std::optional<int> SetHiddenColours(const std::string& value, const TOptionUse& use) {
  return SetWord(value, use, "hidden-colours", HiddenColoursWords, use.Settings.HiddenColours);
}

// Declared ahead because the table needs its address, while its body needs the finished table
// through Options().
std::optional<int> WriteHelp(const std::string&, const TOptionUse& use);

// --restore writes the cache that every other step reads or writes: it runs alone.
std::optional<int> RefuseBesideRestore(const TSettings& settings, const TOptionUse& use) {
  if (!settings.Restore) return std::nullopt;
  // The first row given is the one named, so "-a -l --restore" complains about "-l". Options
  // absent here are caught by the other checks of ParseArguments: --json needs -l and --no-clobber
  // needs -a, both refused here, and --quality, --dry-run and their like need --import.
  const struct {
    bool Given;
    const char* Name;
  } others[] = {{settings.ListNames, "-l"},
                {!settings.ExportName.empty(), "-e"},
                {settings.ExportAll, "-a"},
                {settings.NoAlpha, "-n"},
                {!settings.ImportDir.empty(), "--import"},
                // The restore puts back the whole cache: an option that seems to narrow or place
                // it would be ignored, and every texture's import undone all the same.
                {!settings.Match.empty(), "--match"},
                {settings.Format.has_value(), "--format"},
                {!settings.Dir.empty(), "--dir"},
                {settings.OutputGiven, "-o"}};
  for (const auto& other : others) {
    if (other.Given) {
      return use.UsageError(std::string(": option \"--restore\" does not go with ") + other.Name);
    }
  }
  return std::nullopt;
}

// The 0 ends the parse at once: arguments after --version are not looked at, not even wrong ones.
std::optional<int> WriteVersion(const std::string&, const TOptionUse& use) {
  use.WriteLine(std::string("morvextexture ") + Version);
  return 0;
}

// The one place an option is defined. A new option is a row here (long only: Letter 0), the
// setting it fills in TSettings, and the code that reads the setting.
std::vector<TOption> MakeOptions() {
  using image::TImageFormatInfo;
  // Letter, long name, value, choices, repeats, help, the setting it fills.
  return {
      {'l', "list", "", "", false, "list every texture: name, width, height - format - size",
       SetFlag<&TSettings::ListNames>},
      {'h', "header", "FILE", "", false, "the catalogue file (default texture.cache.hdr.rtc)",
       SetText<&TSettings::HeaderFile>},
      {'d', "data", "FILE", "", false, "the data file (default texture.cache.data.rtc)",
       SetText<&TSettings::DataFile>},
      {'e', "export", "NAME", "", false, "export the texture of exactly that name",
       SetText<&TSettings::ExportName>},
      {'o', "output", "FILE", "", false,
       "the file of -e (default texture.tga; texture.png or\n"
       "texture.dds with --format); without --format, a FILE\n"
       "ending in .png or .dds is written in that format",
       SetOutput},
      {'n', "noalpha", "", "", false, "make every pixel opaque (not with dds: it keeps the blocks)",
       SetFlag<&TSettings::NoAlpha>},
      {'a', "all", "", "", false,
       "export every texture to its name plus " +
           Joined(image::ImageFormats, &TImageFormatInfo::Extension, ", ", " or "),
       SetFlag<&TSettings::ExportAll>},
      {0, "format", "FORMAT", Joined(image::ImageFormats, &TImageFormatInfo::Name, "|", "|"), false,
       FormatNames() + ": the format of every export (default tga)", SetFormat},
      {0, "match", "PATTERN", "", true,
       "list and export (-a) only the textures whose name matches\n"
       "a pattern, as fnmatch(3) does; may be given several times",
       AddMatch},
      {0, "dir", "DIR", "", false, "-a writes beneath DIR, made if missing", SetDir},
      {0, "no-clobber", "", "", false,
       "-a keeps every file that stands at its name and writes\n"
       "only the missing ones",
       SetFlag<&TSettings::NoClobber>},
      {0, "json", "", "", false, "-l writes one JSON object a texture and line",
       SetFlag<&TSettings::ListJson>},
      {0, "import", "DIR", "", false,
       "put edited images back: the image beneath DIR named after\n"
       "a texture (NAME.png, NAME.tga or NAME.dds) replaces its\n"
       "pixels; CATALOGUE.orig keeps the catalogue it found",
       SetImport},
      {0, "quality", "LEVEL", QualityNames("|", "|"), false,
       "how --import encodes PNG and TGA: " + QualityNames(", ", " or ") + "\n(default normal)",
       SetQuality},
      {0, "cache-out", "DIR", "", false,
       "--import writes the new catalogue and data file beneath\n"
       "DIR and leaves the cache untouched",
       SetCacheOut},
      {0, "dry-run", "", "", false,
       "--import reads, compares and encodes every image and\n"
       "prints what it would do, and writes nothing",
       SetFlag<&TSettings::DryRun>},
      {0, "verbose", "", "", false,
       "--import lists the unchanged textures and every file\n"
       "it does not take, too",
       SetFlag<&TSettings::Verbose>},
      {0, "restore", "", "", false,
       "put both cache files back as the game shipped them\n"
       "(from CATALOGUE.orig and its record); alone",
       SetFlag<&TSettings::Restore>},
      {0, "mips", "HOW", "rebuild|keep", false,
       "what --import does with a texture's mip chain: rebuild\n"
       "makes every level anew (the default), keep keeps the old",
       SetMips},
      {0, "allow-resize", "", "", false,
       "--import takes an image of another size: the texture\n"
       "takes the image's width and height",
       SetFlag<&TSettings::AllowResize>},
      {0, "hidden-colours", "FROM", "texture|image", false,
       "where --import takes the colours of fully transparent\n"
       "pixels from: texture (the default) or the image as it is",
       SetHiddenColours},
      {0, "help", "", "", false, "write this text and exit", WriteHelp},
      {0, "version", "", "", false, "write the version and exit", WriteVersion},
  };
}

// The letters of Options(), each followed by ":" where it takes a value.
std::string OptionString() {
  // For the present table this gives "lh:d:e:o:na". NextOption reads the colon after a letter as
  // "takes a value".
  std::string letters;
  for (const TOption& option : Options()) {
    if (option.Letter == 0) continue;
    letters += option.Letter;
    if (!option.Value.empty()) letters += ':';
  }
  return letters;
}

// Where the help text of every option begins.
constexpr std::size_t HelpColumn = 23;

// Writes the names at the left and the help from HelpColumn on. At least two spaces must stay
// between them: "      --format=FORMAT" has 21 characters and just fits into the 23, while "
// --hidden-colours=FROM" has 27 and gets a line of its own.
void AppendOptionHelp(std::vector<std::string>& lines, const TOption& option) {
  std::string names = option.Letter != 0 ? std::string("  -") + option.Letter + ", --" + option.Name
                                         : "      --" + option.Name;
  // The long-only options are shown with "=", the lettered ones with a space.
  if (!option.Value.empty()) names += (option.Letter != 0 ? " " : "=") + option.Value;
  std::string line = std::string(HelpColumn, ' ');
  if (names.size() + 2 <= HelpColumn) {
    line.replace(0, names.size(), names);
  } else {
    lines.push_back(names);  // too wide for the column: a line of its own
  }
  for (const char c : option.Help) {
    // A line break in the help text starts a new line indented to the same column, so the table
    // holds no padding.
    if (c != '\n') {
      line += c;
      continue;
    }
    lines.push_back(line);
    line = std::string(HelpColumn, ' ');
  }
  lines.push_back(line);
}

// The usage line of the long-only options, as wide as the first one at most.
void AppendLongOnlySynopsis(std::vector<std::string>& lines) {
  const std::string indent(7, ' ');  // under the words after "Usage:"
  // The limit follows the first usage line, so a change to that line moves the wrapping here.
  const std::size_t width = std::string_view(UsageLines[0]).size();
  std::string line = indent;
  for (const TOption& option : Options()) {
    if (option.Letter != 0) continue;
    std::string word = "[--" + option.Name;
    if (!option.Value.empty()) {
      // The choices say more than the placeholder: "[--mips=rebuild|keep]" rather than
      // "[--mips=HOW]".
      word += "=" + (option.Choices.empty() ? option.Value : option.Choices);
    }
    word += option.Repeats ? "]..." : "]";
    // A word is never split. The first test keeps a word wider than the limit from pushing out a
    // line of bare indent before it.
    if (line.size() > indent.size() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line = indent;
    }
    if (line.size() > indent.size()) line += ' ';
    line += word;
  }
  if (line.size() > indent.size()) lines.push_back(line);
}

// Puts the text together from the usage line, the long-only synopsis, the table and a fixed
// trailer. Only the middle follows the table by itself; the trailer's words on grouping,
// shortening and statuses must be kept in step by hand.
std::vector<std::string> HelpLines() {
  std::vector<std::string> lines = {UsageLines[0]};
  AppendLongOnlySynopsis(lines);
  for (const char* line :
       {"Lists a texture cache, exports its textures as images and imports edited ones.", "",
        "Options:"}) {
    lines.push_back(line);
  }
  for (const TOption& option : Options()) AppendOptionHelp(lines, option);
  const std::string trailer[] = {
      "Letters group (-ln); a value is attached (-hFILE, --header=FILE) or the next",
      "argument; \"--\" ends the options. The long forms of -l to -a may be shortened",
      "to any unique part of their name.",
      "",
      "Exit status:",
      "  0    success",
      "  1    an export failed, the name was not found, --match selected nothing,",
      "       --import refused an image, used no image at all or could not sync",
      "       its new catalogue (the cache changed as its lines say), --restore",
      "       found a CATALOGUE.orig without a record",
      "  " + std::to_string(ExitUsageError) + "    usage error",
      "  217  an error no export step handles (catalogue missing or malformed,",
      "       --dir that cannot be made, console unwritable); --import or",
      "       --restore failed, one line \"Error: ...\" says why (the import",
      "       leaves the cache as it was)",
      "",
      "See morvextexture(1): man morvextexture",
  };
  lines.insert(lines.end(), std::begin(trailer), std::end(trailer));
  return lines;
}

std::optional<int> WriteHelp(const std::string&, const TOptionUse& use) {
  for (const std::string& line : HelpLines()) use.WriteLine(line);
  return 0;
}

}  // namespace

// Returning the status lets a handler write its message and end the parse in one statement.
int TOptionUse::UsageError(const std::string& text) const {
  WriteLine(ProgramPath + text);
  return ExitUsageError;
}

const std::vector<TOption>& Options() {
  // Built on the first call and never changed afterwards, so the pointers OptionOfCode hands out
  // stay valid until the program ends.
  static const std::vector<TOption> options = MakeOptions();
  static_assert(MalformedLongOnly > LongOnlyCodes);
  // A long-only option's code is LongOnlyCodes plus its row, so the rows must end before
  // MalformedLongOnly; otherwise a real option would be taken for the parser's error code.
  assert(options.size() < static_cast<std::size_t>(MalformedLongOnly - LongOnlyCodes));
  return options;
}

// The row counts lettered options too: "format" stands eighth in the table, so its code is
// LongOnlyCodes + 7. Only the full name is found here; an unknown one gives -1.
int OptionCode(std::string_view name) {
  const std::vector<TOption>& options = Options();
  for (std::size_t k = 0; k < options.size(); ++k) {
    if (options[k].Name != name) continue;
    return options[k].Letter != 0 ? static_cast<unsigned char>(options[k].Letter)
                                  : LongOnlyCodes + static_cast<int>(k);
  }
  return -1;
}

// The way back from OptionCode. A code that belongs to no row, or to a lettered row in the
// long-only range, gives null; ParseArguments relies on that to pass over malformed options.
const TOption* OptionOfCode(int code) {
  const std::vector<TOption>& options = Options();
  if (code >= LongOnlyCodes && code < MalformedLongOnly) {
    const auto k = static_cast<std::size_t>(code - LongOnlyCodes);
    return k < options.size() && options[k].Letter == 0 ? &options[k] : nullptr;
  }
  for (const TOption& option : options) {
    if (option.Letter != 0 && static_cast<unsigned char>(option.Letter) == code) return &option;
  }
  return nullptr;
}

// --format wins over the ending of the file: "-o x.png --format=dds" writes DDS into x.png.
// Without it "x.PNG" gives PNG, and an ending that no format has gives TGA.
image::TImageFormat NamedExportFormat(const TSettings& settings) {
  if (settings.Format) return *settings.Format;
  if (settings.OutputGiven) {
    for (const image::TImageFormatInfo& info : image::ImageFormats) {
      if (EndsWithIgnoringCase(settings.OutputFile, info.Extension)) return info.Format;
    }
  }
  return image::TImageFormat::Tga;
}

// A path given with -o is used unchanged, even if its ending disagrees with the format. The
// default name follows the format, so --format=png gives "texture.png".
std::string NamedExportPath(const TSettings& settings) {
  if (settings.OutputGiven) return settings.OutputFile;
  return "texture" + std::string(image::InfoOf(NamedExportFormat(settings)).Extension);
}

// -o plays no part here: it names the file of -e only.
image::TImageFormat BatchFormat(const TSettings& settings) {
  return settings.Format.value_or(image::TImageFormat::Tga);
}

TOptionParser::TOptionParser(std::vector<std::string> arguments, std::string programPath,
                             TLineSink report)
    : arguments_(std::move(arguments)),
      programPath_(std::move(programPath)),
      report_(std::move(report)) {}

// Returns the next option's code, its value left in optionArgument_. Between calls argumentIndex_
// is the argument in hand, and groupPosition_ is the next letter within a group, or 0 when a new
// argument is due. For "-ln" the first call returns l and leaves position 2; the second returns n,
// moves to the next argument and sets 0.
int TOptionParser::NextOption(const std::string& optionString) {
  // Cleared first, so that an option without a value does not show the value of the one before.
  optionArgument_.clear();
  if (groupPosition_ == 0) {
    // Operands are skipped without a word, and options after them still count.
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
  // The position moves on before the letter is judged, so an illegal letter is used up as well and
  // the caller's loop cannot meet it again.
  if (groupPosition_ >= argument.size()) {
    ++argumentIndex_;
    groupPosition_ = 0;
  }
  // The colon is a mark in optionString and not a letter; without this test "-:" would be found
  // there.
  const std::size_t at = c == ':' ? std::string::npos : optionString.find(c);
  if (at == std::string::npos) {
    Report(std::string(": illegal option -- ") + c);
    return MalformedOption;
  }
  if (at + 1 >= optionString.size() || optionString[at + 1] != ':') {
    return static_cast<unsigned char>(c);
  }
  // Not 0 means that characters follow the letter in the same argument, and all of them are the
  // value: "-lhFILE" is -l and then -h with "FILE".
  if (groupPosition_ != 0) {
    optionArgument_ = argument.substr(groupPosition_);  // the rest of this argument
    ++argumentIndex_;
  } else if (argumentIndex_ < arguments_.size()) {
    // So "-h -l" reads a catalogue named "-l" and lists nothing.
    optionArgument_ = arguments_[argumentIndex_++];  // the next argument, whatever it looks like
  } else {
    Report(std::string(": option requires an argument -- ") + c);
    return MalformedOption;
  }
  // After an attached value the position still points into the argument just finished; left so,
  // the next call would start in the middle of the following one.
  groupPosition_ = 0;
  return static_cast<unsigned char>(c);
}

int TOptionParser::NextLongOption(const std::string& argument) {
  // Stepping on first uses the argument up on every way out, errors included, and leaves the index
  // at the one TakeLongValue may need as the value.
  ++argumentIndex_;
  // Only the first "=" splits: "--header=a=b" has the value "a=b".
  const std::size_t equals = argument.find('=', 2);
  const std::string typed =
      argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
  const std::vector<TOption>& options = Options();
  for (std::size_t k = 0; k < options.size(); ++k) {
    // The long-only names are tried first and only in full, so they cannot be shortened: "--form"
    // ends as an unrecognized option.
    if (options[k].Letter == 0 && typed == options[k].Name) {
      return TakeLongValue(argument, equals, options[k], LongOnlyCodes + static_cast<int>(k),
                           MalformedLongOnly);
    }
  }
  // Every other typed name goes through the long forms of the letters, as it always has: it may
  // stand anywhere within an option's name, and a match of equal length wins.
  const TOption* found = nullptr;
  bool ambiguous = false;
  // An empty name, as in "--=x", lies within every option's name; skipping the search makes it
  // unrecognized instead of ambiguous.
  if (!typed.empty()) {
    for (const TOption& option : options) {
      if (option.Letter == 0 || option.Name.find(typed) == std::string::npos) continue;
      // Lengths are compared only after the name was found within the option's, so equal length
      // means equal names. This clears an ambiguity noted before: "--all" is exact, whereas "--al"
      // lies in both "noalpha" and "all" and is ambiguous.
      if (option.Name.size() == typed.size()) {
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
  // Must be asked before the test for null, since `found` still holds the first candidate here.
  if (ambiguous) {
    Report(": option \"" + typed + "\" is ambiguous");
    return MalformedOption;
  }
  if (found == nullptr) {
    Report(" unrecognized option \"--" + typed + "\"");
    return MalformedOption;
  }
  return TakeLongValue(argument, equals, *found, static_cast<unsigned char>(found->Letter),
                       MalformedOption);
}

// Settles the value of a long option and returns `code`, or `malformed` after reporting. The
// caller chooses `malformed` because the outcomes differ: MalformedLongOnly ends the run with a
// usage error, MalformedOption lets the parse go on.
int TOptionParser::TakeLongValue(const std::string& argument, std::size_t equals,
                                 const TOption& option, int code, int malformed) {
  const bool takesValue = !option.Value.empty();
  if (equals != std::string::npos) {
    if (!takesValue) {
      Report(": option \"--" + option.Name + "\" doesn't allow an argument");
      return malformed;
    }
    // "--header=" gives an empty value, which is not the same as a missing one.
    optionArgument_ = argument.substr(equals + 1);
  } else if (takesValue) {
    if (argumentIndex_ >= arguments_.size()) {
      Report(": option " + option.Name + " requires an argument");
      return malformed;
    }
    optionArgument_ = arguments_[argumentIndex_++];
  }
  return code;
}

// Fills `settings` and returns nothing when the run may go on, else the exit status. Settings
// applied before an error stay applied, so the caller must not use them once a status comes back.
std::optional<int> ParseArguments(const std::vector<std::string>& arguments,
                                  const std::string& programPath, TSettings& settings,
                                  const TLineSink& writeLine) {
  // No arguments at all gives the short usage text and success, not an error.
  if (arguments.empty()) {
    for (const char* line : UsageLines) writeLine(line);
    return 0;
  }
  const TOptionUse use{settings, programPath, writeLine};
  const std::string optionString = OptionString();
  TOptionParser parser(arguments, programPath, writeLine);
  for (int code; (code = parser.NextOption(optionString)) != EndOfOptions;) {
    if (code == MalformedLongOnly) return ExitUsageError;  // the parser wrote the line
    // A malformed option of the letters was reported and changes nothing.
    const TOption* option = OptionOfCode(code);
    if (option == nullptr) continue;
    // The condition tests whether there is a status, not its value: the 0 of --help ends the parse
    // too.
    if (const std::optional<int> exit = option->Apply(parser.OptionArgument(), use)) return exit;
  }
  // The checks on combinations wait until all options are read, so their order on the command line
  // does not matter.
  if (settings.ListJson && !settings.ListNames) {
    return use.UsageError(": option \"--json\" applies to -l, which is not given");
  }
  if (settings.NoClobber && !settings.ExportAll) {
    return use.UsageError(": option \"--no-clobber\" applies to -a, which is not given");
  }
  // Comes before the import's own checks, so that --restore with --import is reported as a
  // conflict of --restore.
  if (const std::optional<int> exit = RefuseBesideRestore(settings, use)) return exit;
  if (!settings.ImportDir.empty()) {
    // An import writes the cache that the listing and the exports read.
    const struct {
      bool Given;
      const char* Name;
    } others[] = {{settings.ListNames, "-l"},
                  {!settings.ExportName.empty(), "-e"},
                  {settings.ExportAll, "-a"},
                  {settings.NoAlpha, "-n"}};
    for (const auto& other : others) {
      if (other.Given) {
        return use.UsageError(std::string(": option \"--import\" does not go with ") + other.Name);
      }
    }
  } else {
    // These settings change nothing without an import; refusing them shows the user that --import
    // was forgotten. When several are given, the first row here is named.
    const struct {
      bool Given;
      const char* Name;
    } importOnly[] = {{settings.Quality.has_value(), "quality"},
                      {!settings.CacheOut.empty(), "cache-out"},
                      {settings.Mips.has_value(), "mips"},
                      {settings.AllowResize, "allow-resize"},
                      {settings.HiddenColours.has_value(), "hidden-colours"}};
    for (const auto& option : importOnly) {
      if (option.Given) {
        return use.UsageError(std::string(": option \"--") + option.Name +
                              "\" applies to --import, which is not given");
      }
    }
  }
  if (settings.ImportDir.empty() && (settings.DryRun || settings.Verbose)) {
    // With both given, --dry-run is the one named.
    return use.UsageError(std::string(": option \"--") + (settings.DryRun ? "dry-run" : "verbose") +
                          "\" applies to --import, which is not given");
  }
  // DDS keeps the blocks as they are, so there is no pixel that -n could make opaque; -n is wrong
  // only with an export that writes DDS.
  const bool namedDds =
      !settings.ExportName.empty() && NamedExportFormat(settings) == image::TImageFormat::Dds;
  // Each export is judged by its own format. "-e X -o x.dds -n" is refused, while "-a -o x.dds -n"
  // passes, since -o does not touch the export of all textures.
  const bool batchDds = settings.ExportAll && BatchFormat(settings) == image::TImageFormat::Dds;
  if (settings.NoAlpha && (namedDds || batchDds)) {
    return use.UsageError(": option -n does not apply to dds, which keeps the blocks as they are");
  }
  return std::nullopt;
}

const char* const ThreadsUsageError = "MORVEXTEXTURE_THREADS must be a number from 0 to 24";
// The limit is spelled out in the message, so a change of MaxWorkers stops the build until the
// text follows.
static_assert(batch::MaxWorkers == 24, "ThreadsUsageError names the largest number");

// An unset or empty variable clears `threads`, which differs from "0", a number like the others.
// On false `threads` is left as it was.
bool ReadThreads(const char* value, std::optional<unsigned>& threads) {
  if (value == nullptr || *value == '\0') {
    threads.reset();
    return true;
  }
  unsigned number = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    number = number * 10 + static_cast<unsigned>(*c - '0');
    // Tested after each digit, so the number is at most 24 before the next multiplication and
    // cannot overflow however long the text is. "007" gives 7; "25" fails at its second digit.
    if (number > batch::MaxWorkers) return false;
  }
  threads = number;
  return true;
}

std::string ProgramPath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink writes no closing zero byte, so the length it returns cuts the buffer; when it fails
  // the path is empty and messages begin with their colon.
  path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return path;
}

}  // namespace cli
