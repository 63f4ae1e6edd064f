#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/import_texture.h"
#include "image/encode.h"
#include "image/formats.h"

namespace cli {

struct TSettings {
  std::string HeaderFile = "texture.cache.hdr.rtc";
  std::string DataFile = "texture.cache.data.rtc";
  bool ListNames = false;
  std::string ExportName;  // empty: no export by name
  std::string OutputFile = "texture.tga";
  bool ExportAll = false;
  bool NoAlpha = false;
  std::optional<image::TImageFormat> Format;  // set by --format
  std::vector<std::string> Match;             // --match patterns; empty: every texture
  std::string Dir;                            // --dir; empty: the current directory
  bool OutputGiven = false;                   // -o/--output set OutputFile
  bool ListJson = false;                      // --json: -l writes one JSON object a line
  std::optional<unsigned> Threads;            // MORVEXTEXTURE_THREADS; none: one a core
  std::string ImportDir;                      // --import; empty: no import
  std::optional<image::TQuality> Quality;     // --quality; none: normal
  std::string CacheOut;                       // --cache-out; empty: the cache is updated in place
  bool NoClobber = false;                     // --no-clobber: -a keeps the files that stand
  bool Restore = false;                       // --restore: the originals back, nothing else
  bool DryRun = false;                        // --dry-run: --import decides and writes nothing
  bool Verbose = false;                       // --verbose: --import lists the unchanged too
  std::optional<batch::TMipLevels> Mips;      // --mips; none: rebuild
  bool AllowResize = false;                   // --allow-resize
  std::optional<batch::THiddenColours> HiddenColours;  // --hidden-colours; none: texture
};

// The format of the export by name: --format if given, else .png or .dds (any case) at the end of
// an -o path, else TGA.
image::TImageFormat NamedExportFormat(const TSettings& settings);
// The file of the export by name: the -o path if given, else "texture" and the format's extension.
std::string NamedExportPath(const TSettings& settings);
// The format of every file of the export of all textures: --format, or TGA.
image::TImageFormat BatchFormat(const TSettings& settings);

using TLineSink = std::function<void(const std::string&)>;

constexpr int ExitUsageError = 2;

// What an option fills, and how it ends the run where it does.
struct TOptionUse {
  TSettings& Settings;
  const std::string& ProgramPath;
  const TLineSink& WriteLine;
  // Writes ProgramPath followed by `text` as one line; returns ExitUsageError.
  int UsageError(const std::string& text) const;
};

// Fills an option's setting from its value (empty for an option that takes none). Returns
// nothing when the run goes on, else the exit status to end it with at once, its lines written.
using TApply = std::optional<int> (*)(const std::string& value, const TOptionUse& use);

// One option of the command line. Every option is one row of Options(): the parser, --help and
// the fuzz targets read the rows, and a test holds README.md and the man page to them.
struct TOption {
  char Letter;          // the short form, or 0: long only, recognised only when spelled in full
  std::string Name;     // the long form, without "--"
  std::string Value;    // what the help calls its value ("FILE"); empty: it takes no value
  std::string Choices;  // long only: the values the usage line shows instead ("tga|png|dds")
  bool Repeats;         // long only: may be given several times ("..." in the usage line)
  std::string Help;     // the help text; "\n" begins another line
  TApply Apply;         // the setting it fills
};

// Every option, in the order of the help text.
const std::vector<TOption>& Options();

constexpr int EndOfOptions = 255;
constexpr int MalformedOption = '?';
// NextOption's code of a long-only option is LongOnlyCodes plus its place in Options(): past
// every byte, so that no letter can stand for one.
constexpr int LongOnlyCodes = 0x100;
// A long-only option without its value, or with a value it does not take; the message is out.
constexpr int MalformedLongOnly = 0x1FF;

// The code NextOption returns for the option of that long name: its letter, or its long-only
// code; -1 when no option has the name.
int OptionCode(std::string_view name);
// The option of a code that NextOption returned; nullptr for every code that names none.
const TOption* OptionOfCode(int code);

// "X.Y.Z", the version of the project.
extern const char* const Version;

// Splits arguments into option letters and values; every argument is used whole. Messages about
// malformed options go to `report`, each beginning with the program path.
class TOptionParser {
 public:
  TOptionParser(std::vector<std::string> arguments, std::string programPath, TLineSink report);

  // The next option letter of `optionString` ("x:" marks a letter that takes a value), '?' after a
  // message, or EndOfOptions. Long forms ("--list", "--header=FILE") return the letter they mirror.
  // A typed long name that is a long-only option of Options() in full returns its code, or
  // MalformedLongOnly after a message.
  int NextOption(const std::string& optionString);
  const std::string& OptionArgument() const noexcept { return optionArgument_; }

 private:
  int NextLongOption(const std::string& argument);
  // Consumes the value of `option`, given as `argument`; `code` when it is as it should be, else
  // `malformed` after a message.
  int TakeLongValue(const std::string& argument, std::size_t equals, const TOption& option,
                    int code, int malformed);
  void Report(const std::string& text) const { report_(programPath_ + text); }

  std::vector<std::string> arguments_;  // after the program name; index 0 is argument 1
  std::string programPath_;
  TLineSink report_;
  std::size_t argumentIndex_ = 0;
  std::size_t groupPosition_ = 0;  // 0: at the start of a new argument
  std::string optionArgument_;
};

extern const char* const UsageLines[8];

// Fills `settings` from `arguments`, writing every line through `writeLine`. Returns nothing when
// the run goes on, else the exit status to end it with at once: 0 after the usage text (no
// arguments), --help or --version; ExitUsageError after the one line about a bad or missing value
// of a long-only option, --json without -l, --import or --restore with an option it does not go
// with, an option of --import without it, or -n with an export that would write DDS (-e with
// --format=dds or, without --format, an -o ending in .dds; -a with --format=dds).
std::optional<int> ParseArguments(const std::vector<std::string>& arguments,
                                  const std::string& programPath, TSettings& settings,
                                  const TLineSink& writeLine);

// The variable that sets the batch's workers, and the usage error for a value it cannot take.
inline constexpr const char ThreadsVariable[] = "MORVEXTEXTURE_THREADS";
extern const char* const ThreadsUsageError;

// Reads the value of MORVEXTEXTURE_THREADS (nullptr: unset) into `threads`: a decimal number from
// 0 to batch::MaxWorkers, or nothing when unset or empty. False, `threads` untouched, for any
// other value (a sign, a space, another character, a larger number).
bool ReadThreads(const char* value, std::optional<unsigned>& threads);

// The path of the running executable, as the system reports it.
std::string ProgramPath();

}  // namespace cli
