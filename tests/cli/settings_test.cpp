/*
 * Runs the command-line reader on lists of arguments and checks what comes back: an exit code, the
 * filled settings and the lines it would print. Parse does one run into fresh settings, and
 * ExpectParse adds the comparison for runs that must let the program go on, where the exit code is
 * empty even if messages were printed. Runs that must stop call Parse directly and expect 0 or
 * ExitUsageError. The tests are tables of labelled rows, each row parsed anew, so rows share no
 * state. The last tests leave ParseArguments aside and drive TOptionParser step by step and
 * ReadThreads by itself.
 */
#include "cli/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace cli {
namespace {

// Messages must begin with whatever path the caller hands over, not with the test binary's own.
const char* const kProgram = "bin/mvt";

using Lines = std::vector<std::string>;
using Edit = void (*)(TSettings&);

// Looks the value up in image::Qualities, so the printed name is the one in that table. "none"
// comes back for an empty optional and equally for a value the table doesn't list.
std::string QualityName(std::optional<image::TQuality> quality) {
  for (const image::TQualityInfo& info : image::Qualities) {
    // An optional compared with a plain value is equal only if it holds that value, so an empty
    // one matches no entry and needs no check of its own.
    if (quality == info.Quality) return std::string(info.Name);
  }
  return "none";
}

// Flattens the settings into one string, so that a single comparison covers them and a failure
// prints both sides in readable form. Only the fields written here are compared: a new field of
// TSettings has to be added, or ExpectParse won't notice when it is wrong.
std::string Describe(const TSettings& s) {
  std::string match;
  // Brackets around each pattern keep number, order and empty patterns visible: {"a*", "", "a*"}
  // becomes "[a*][][a*]", while plain joining would lose the empty one.
  for (const std::string& pattern : s.Match) match += "[" + pattern + "]";
  // Text fields stand in brackets so that an empty value or a stray space shows up in the output;
  // the bool fields print as 0 or 1.
  return "HeaderFile=[" + s.HeaderFile + "] DataFile=[" + s.DataFile +
         "] ListNames=" + std::to_string(s.ListNames) + " ExportName=[" + s.ExportName +
         "] OutputFile=[" + s.OutputFile + "] ExportAll=" + std::to_string(s.ExportAll) +
         " NoAlpha=" + std::to_string(s.NoAlpha) +
         " Format=" + (s.Format ? std::string(image::InfoOf(*s.Format).Name) : "none") +
         " Match=" + match + " Dir=[" + s.Dir + "] OutputGiven=" + std::to_string(s.OutputGiven) +
         " ListJson=" + std::to_string(s.ListJson) + " ImportDir=[" + s.ImportDir +
         "] Quality=" + QualityName(s.Quality) +
         " CacheOut=[" + s.CacheOut + "]";
}

// The full outcome of one run, returned by value so that a test can look at the exit code,
// settings and messages side by side.
struct Parsed {
  // Empty means the program should carry on with the settings; a number means it should end with
  // that code.
  std::optional<int> Exit;
  TSettings Settings;
  // One element per reported line, in the order of reporting and without line ends.
  Lines Out;
};

Parsed Parse(const std::vector<std::string>& arguments) {
  Parsed parsed{std::nullopt, {}, {}};
  // The callback appends to the local result by reference, so lines reported before an error or an
  // early stop are kept as well. The settings are filled in place, starting from their defaults.
  parsed.Exit = ParseArguments(arguments, kProgram, parsed.Settings,
                               [&](const std::string& line) { parsed.Out.push_back(line); });
  return parsed;
}

// Builds the expected settings by applying the edit to a default TSettings, so a row names only
// what should change and a field changed by mistake still fails the comparison. It suits only runs
// that go on: an illegal letter gives a message yet leaves the exit code empty, whereas a run that
// ends with 0 or ExitUsageError fails here.
void ExpectParse(const std::vector<std::string>& arguments, Edit edit, const Lines& messages) {
  TSettings expected;
  // A row passes nullptr when its arguments must leave the defaults as they are.
  if (edit != nullptr) edit(expected);
  const Parsed parsed = Parse(arguments);
  EXPECT_EQ(parsed.Exit, std::nullopt);
  EXPECT_EQ(Describe(parsed.Settings), Describe(expected));
  // Compares whole lists, so a missing, extra or reordered message fails, and an empty list
  // demands silence.
  EXPECT_EQ(parsed.Out, messages);
}

// Giving -o changes two fields together. The flag is needed because the path alone can't tell a
// given "texture.tga" from the default: with --format=dds the default turns into "texture.dds",
// but a given "texture.tga" stays as typed.
void SetOutput(TSettings& s, const std::string& path) {
  s.OutputFile = path;
  s.OutputGiven = true;
}

// Only an empty argument list brings the usage text and exit code 0. A single empty string already
// counts as an argument and parses silently, as the first row of ShortOptions shows.
TEST(SettingsTest, NoArgumentsWritesUsageAndStops) {
  const Parsed parsed = Parse({});
  EXPECT_EQ(parsed.Exit, 0);
  EXPECT_EQ(parsed.Out,
            (Lines{"Usage: morvextexture [-l] [-a] [-n] [-h <file.rtc>] [-d <file.rtc>] "
                   "[-e <name>] [-o <imagename>]",
                   " -l : List all names", " -h : Header filename", " -d : Data filename",
                   " -e : Export named texture", " -n : Discard alpha channel",
                   " -o : Filename of outputted TGA texture. Outputted in highest resolution.",
                   " -a : Export all."}));
  EXPECT_EQ(Describe(parsed.Settings), Describe(TSettings{}));
}

TEST(SettingsTest, ShortOptions) {
  // A row holds the arguments, the edit that turns default settings into the expected ones, and
  // the expected messages. Bad letters and missing values appear here with messages only, because
  // they don't stop the parsing: "-xl" reports x and still sets ListNames.
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    Edit edit;
    Lines messages;
  } cases[] = {
      {"empty argument is still an argument", {""}, nullptr, {}},
      {"plain word", {"word"}, nullptr, {}},
      {"lone dash", {"-"}, nullptr, {}},
      {"double dash alone", {"--"}, nullptr, {}},
      {"three flags apart",
       {"-l", "-a", "-n"},
       [](TSettings& s) { s.ListNames = s.ExportAll = s.NoAlpha = true; },
       {}},
      {"three flags grouped",
       {"-nal"},
       [](TSettings& s) { s.ListNames = s.ExportAll = s.NoAlpha = true; },
       {}},
      {"every value option, next argument",
       {"-h", "H", "-d", "D", "-e", "E", "-o", "O"},
       [](TSettings& s) {
         s.HeaderFile = "H";
         s.DataFile = "D";
         s.ExportName = "E";
         SetOutput(s, "O");
       },
       {}},
      {"every value option, attached",
       {"-hH", "-dD", "-eE", "-oO"},
       [](TSettings& s) {
         // A value letter takes whatever follows it in the same argument, so "-hH" gives "H".
         // Nothing is stripped, which is why "-h=x" further down gives "=x".
         s.HeaderFile = "H";
         s.DataFile = "D";
         s.ExportName = "E";
         SetOutput(s, "O");
       },
       {}},
      {"later value replaces earlier",
       {"-h", "first", "-hsecond"},
       [](TSettings& s) { s.HeaderFile = "second"; },
       {}},
      {"value rest of the group", {"-hl"}, [](TSettings& s) { s.HeaderFile = "l"; }, {}},
      {"flag then value in one group",
       {"-lhcat.rtc"},
       [](TSettings& s) {
         // Within "-lhcat.rtc" the l is a flag and reading goes on, then h claims the rest,
         // "cat.rtc". In "-hl", by contrast, the l is already the value of h and ListNames stays
         // off.
         s.ListNames = true;
         s.HeaderFile = "cat.rtc";
       },
       {}},
      {"group ending in a value letter takes the next argument",
       {"-nd", "data.rtc", "-a"},
       [](TSettings& s) {
         // The d ends its group "-nd", so it takes the next argument, "data.rtc". Reading then
         // resumes after that argument, and -a still counts as an option.
         s.NoAlpha = s.ExportAll = true;
         s.DataFile = "data.rtc";
       },
       {}},
      {"equals sign is part of a short value",
       {"-h=x"},
       [](TSettings& s) { s.HeaderFile = "=x"; },
       {}},
      {"next argument is a value whatever it looks like",
       {"-e", "-l"},
       [](TSettings& s) { s.ExportName = "-l"; },
       {}},
      {"output takes a flag-like value",
       {"-o", "-a"},
       [](TSettings& s) { SetOutput(s, "-a"); },
       {}},
      {"empty next argument is an empty value",
       {"-e", "", "-o", ""},
       [](TSettings& s) { SetOutput(s, ""); },
       {}},
      {"double dash as a value does not end options",
       {"-h", "--", "-l"},
       [](TSettings& s) {
         // The "--" is used up as the value of -h before it could be seen as the end of the
         // options, so -l is still read. Two rows on, a "--" in option position does end them, and
         // -a and -hX have no effect.
         s.HeaderFile = "--";
         s.ListNames = true;
       },
       {}},
      {"double dash ends options",
       {"-l", "--", "-a", "-hX"},
       [](TSettings& s) { s.ListNames = true; },
       {}},
      {"non-options between options",
       {"-l", "word", "-", "", "-a"},
       [](TSettings& s) { s.ListNames = s.ExportAll = true; },
       {}},
      {"illegal letter", {"-x"}, nullptr, {"bin/mvt: illegal option -- x"}},
      {"illegal letter, group goes on",
       {"-xl"},
       [](TSettings& s) { s.ListNames = true; },
       {"bin/mvt: illegal option -- x"}},
      {"letters are case-sensitive", {"-L"}, nullptr, {"bin/mvt: illegal option -- L"}},
      {"colon is no letter", {"-:"}, nullptr, {"bin/mvt: illegal option -- :"}},
      {"two illegal letters in a group",
       {"-q?a"},
       [](TSettings& s) { s.ExportAll = true; },
       {"bin/mvt: illegal option -- q", "bin/mvt: illegal option -- ?"}},
      {"missing value", {"-e"}, nullptr, {"bin/mvt: option requires an argument -- e"}},
      {"missing value after a group",
       {"-ld"},
       [](TSettings& s) { s.ListNames = true; },
       {"bin/mvt: option requires an argument -- d"}},
      {"missing value keeps the earlier value",
       {"-hkept", "-h"},
       [](TSettings& s) { s.HeaderFile = "kept"; },
       {"bin/mvt: option requires an argument -- h"}},
  };
  for (const auto& c : cases) {
    // Adds the row's label to failure messages; without it a failure inside ExpectParse would name
    // only the line in the helper, the same for the whole table.
    SCOPED_TRACE(c.label);
    ExpectParse(c.arguments, c.edit, c.messages);
  }
}

// A typed long name may be a piece from anywhere in a full name. A full match wins at once;
// otherwise the piece must occur in exactly one name. "--all" is accepted although "noalpha" also
// contains "al", while "--al" fits both and is reported as ambiguous.
TEST(SettingsTest, LongOptions) {
  // As with the short options, mistakes in these names give a message and parsing goes on with the
  // next argument. The wording differs by kind: the unrecognized message has no colon after the
  // program path, and a missing value quotes the full name, so "--out" is reported as "output".
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    Edit edit;
    Lines messages;
  } cases[] = {
      {"every long form, exact",
       {"--header", "H", "--data", "D", "--list", "--export", "E", "--output", "O", "--noalpha",
        "--all"},
       [](TSettings& s) {
         s.HeaderFile = "H";
         s.DataFile = "D";
         s.ExportName = "E";
         SetOutput(s, "O");
         s.ListNames = s.NoAlpha = s.ExportAll = true;
       },
       {}},
      {"values after equals signs",
       {"--header=H", "--data=D", "--export=E", "--output=O"},
       [](TSettings& s) {
         // The name ends at the first equals sign and the rest is the value, so "--output=a=b" in
         // the next row gives "a=b".
         s.HeaderFile = "H";
         s.DataFile = "D";
         s.ExportName = "E";
         SetOutput(s, "O");
       },
       {}},
      {"only the first equals sign splits",
       {"--output=a=b"},
       [](TSettings& s) { SetOutput(s, "a=b"); },
       {}},
      {"empty value after equals sign", {"--header="}, [](TSettings& s) { s.HeaderFile = ""; }, {}},
      {"next argument is a value whatever it looks like",
       {"--export", "-l", "--output", "--all"},
       [](TSettings& s) {
         // A value option takes the next argument unseen, so "-l" becomes the export name and
         // "--all" the output path. Neither ListNames nor ExportAll may be set.
         s.ExportName = "-l";
         SetOutput(s, "--all");
       },
       {}},
      {"prefixes",
       {"--head=H", "--da", "D", "--li", "--no"},
       [](TSettings& s) {
         s.HeaderFile = "H";
         s.DataFile = "D";
         s.ListNames = s.NoAlpha = true;
       },
       {}},
      {"substrings inside the name",
       {"--ead=H", "--xp", "E", "--tput=O", "--pha", "--ll"},
       [](TSettings& s) {
         // These pieces come from the middle or end of names, and each occurs in one name only:
         // "ead" in header, "xp" in export, "tput" in output, "pha" in noalpha, "ll" in all.
         s.HeaderFile = "H";
         s.ExportName = "E";
         SetOutput(s, "O");
         s.NoAlpha = s.ExportAll = true;
       },
       {}},
      {"exact all is not ambiguous with noalpha",
       {"--all"},
       [](TSettings& s) { s.ExportAll = true; },
       {}},
      {"ambiguous a", {"--a"}, nullptr, {"bin/mvt: option \"a\" is ambiguous"}},
      {"ambiguous al", {"--al"}, nullptr, {"bin/mvt: option \"al\" is ambiguous"}},
      {"ambiguous t before equals sign",
       {"--t=x", "-l"},
       [](TSettings& s) { s.ListNames = true; },
       {"bin/mvt: option \"t\" is ambiguous"}},
      {"ambiguous name does not take the next argument",
       {"--e", "-n"},
       [](TSettings& s) { s.NoAlpha = true; },
       {"bin/mvt: option \"e\" is ambiguous"}},
      {"unrecognized",
       {"--colour", "-a"},
       [](TSettings& s) { s.ExportAll = true; },
       {"bin/mvt unrecognized option \"--colour\""}},
      {"unrecognized keeps only the typed name",
       {"--lists=1"},
       nullptr,
       {"bin/mvt unrecognized option \"--lists\""}},
      {"names are case-sensitive", {"--LIST"}, nullptr, {"bin/mvt unrecognized option \"--LIST\""}},
      {"empty typed name matches nothing",
       {"--=x"},
       nullptr,
       {"bin/mvt unrecognized option \"--\""}},
      {"equals sign on a flag quotes the full name",
       {"--lis=yes", "--all=", "-n"},
       [](TSettings& s) { s.NoAlpha = true; },
       {"bin/mvt: option \"--list\" doesn't allow an argument",
        "bin/mvt: option \"--all\" doesn't allow an argument"}},
      {"missing value quotes the full name",
       {"-l", "--out"},
       [](TSettings& s) { s.ListNames = true; },
       {"bin/mvt: option output requires an argument"}},
      {"missing value keeps the earlier value",
       {"--header=kept", "--header"},
       [](TSettings& s) { s.HeaderFile = "kept"; },
       {"bin/mvt: option header requires an argument"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectParse(c.arguments, c.edit, c.messages);
  }
}

// Longer than the 255 bytes an argument was once cut to.
const std::string kLong(300, 'v');

TEST(SettingsTest, ArgumentsAreUsedWhole) {
  // The edits can name kLong without a capture because it lives at namespace scope; a lambda that
  // captured something would not convert to the plain function pointer Edit.
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    Edit edit;
    Lines messages;
  } cases[] = {
      {"separate value", {"-h", kLong}, [](TSettings& s) { s.HeaderFile = kLong; }, {}},
      {"attached value", {"-h" + kLong}, [](TSettings& s) { s.HeaderFile = kLong; }, {}},
      {"long form, next argument",
       {"--header", kLong},
       [](TSettings& s) { s.HeaderFile = kLong; },
       {}},
      {"long form after equals sign",
       {"--header=" + kLong},
       [](TSettings& s) { s.HeaderFile = kLong; },
       {}},
      {"export name", {"-e", kLong}, [](TSettings& s) { s.ExportName = kLong; }, {}},
      {"new options' values",
       {"--match=" + kLong, "--match", kLong, "--dir=" + kLong},
       [](TSettings& s) {
         // Both spellings of --match must keep the full 300 characters, and the second must add to
         // the first, not replace it, so two equal entries are expected.
         s.Match = {kLong, kLong};
         s.Dir = kLong;
       },
       {}},
      // Letters past byte 255 are still read.
      {"group",
       {"-" + std::string(298, 'l') + "xa"},
       [](TSettings& s) { s.ListNames = s.ExportAll = true; },
       {"bin/mvt: illegal option -- x"}},
      {"typed long name quoted whole",
       {"--" + kLong},
       nullptr,
       {"bin/mvt unrecognized option \"--" + kLong + "\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectParse(c.arguments, c.edit, c.messages);
  }
}

TEST(SettingsTest, NewLongOptions) {
  // There is no message column, because these rows must parse in silence; the loop passes an empty
  // list to ExpectParse.
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    Edit edit;
  } cases[] = {
      {"every format, value after equals sign or next",
       {"--format=dds", "--format", "png"},
       [](TSettings& s) { s.Format = image::TImageFormat::Png; }},
      {"tga given is recorded",
       {"--format=tga"},
       [](TSettings& s) { s.Format = image::TImageFormat::Tga; }},
      {"patterns gather in order, the empty one too",
       {"--match=a*", "--match", "", "--match=a*"},
       [](TSettings& s) {
         // --match gathers its values, unlike the options where a later value replaces an earlier
         // one. Duplicates and the empty pattern are kept, and the order is that of the command
         // line.
         s.Match = {"a*", "", "a*"};
       }},
      {"dir, later replaces earlier",
       {"--dir", "first", "--dir=out/textures"},
       [](TSettings& s) { s.Dir = "out/textures"; }},
      {"next argument is a value whatever it looks like",
       {"--match", "--dir=x", "--dir", "-l"},
       [](TSettings& s) {
         // "--dir=x" is the value of --match here, not an option, so Dir comes only from the real
         // --dir after it, which in turn takes "-l" as its value.
         s.Match = {"--dir=x"};
         s.Dir = "-l";
       }},
      {"mixed with the table's options, which act as before",
       {"-l", "--format=png", "-n", "--out", "a.dds", "--dir=d", "-a"},
       [](TSettings& s) {
         // The shortened "--out" must still find output, even next to options that count only when
         // spelled in full.
         s.ListNames = s.NoAlpha = s.ExportAll = true;
         s.Format = image::TImageFormat::Png;
         SetOutput(s, "a.dds");
         s.Dir = "d";
       }},
      {"json with the listing",
       {"--json", "-l"},
       [](TSettings& s) { s.ListJson = s.ListNames = true; }},
      {"import, value after equals sign",
       {"--import=edited"},
       [](TSettings& s) { s.ImportDir = "edited"; }},
      {"import, cache-out and quality, value next",
       {"--import", "edited", "--cache-out", "out", "--quality", "fast"},
       [](TSettings& s) {
         s.ImportDir = "edited";
         s.CacheOut = "out";
         s.Quality = image::TQuality::Fast;
       }},
      {"a later quality replaces an earlier one, before --import too",
       {"--quality=best", "--quality=normal", "--import=d", "--cache-out=c"},
       [](TSettings& s) {
         // The quality options stand before --import on purpose. Whether --quality is allowed
         // depends on --import being given anywhere, so that check can't be made when --quality is
         // read; it has to wait for the end of the options.
         s.ImportDir = "d";
         s.CacheOut = "c";
         s.Quality = image::TQuality::Normal;
       }},
      {"best",
       {"--import=d", "--quality=best"},
       [](TSettings& s) {
         s.ImportDir = "d";
         s.Quality = image::TQuality::Best;
       }},
      {"after -- they are non-options", {"--", "--format=bad", "--help"}, nullptr},
      {"as a value of the table they are values",
       {"-e", "--help", "--output", "--version"},
       [](TSettings& s) {
         // As values, "--help" and "--version" are plain text: no text is printed and the run goes
         // on.
         s.ExportName = "--help";
         SetOutput(s, "--version");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectParse(c.arguments, c.edit, {});
  }
}

// A typed name that is not one of the new names in full goes through the table as it always did.
TEST(SettingsTest, NewNamesCountOnlyInFull) {
  // The newer names must not take part in the search for pieces, or arguments that used to work
  // would become ambiguous. "port" occurs in import and export, yet "--port=E" must still mean
  // export; "at" occurs in data, format and match, yet "--at" must still mean data.
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    Edit edit;
    Lines messages;
  } cases[] = {
      {"prefix of format", {"--form", "png"}, nullptr, {"bin/mvt unrecognized option \"--form\""}},
      {"prefix of help", {"--hel"}, nullptr, {"bin/mvt unrecognized option \"--hel\""}},
      {"prefix of match", {"--matc=x"}, nullptr, {"bin/mvt unrecognized option \"--matc\""}},
      {"prefix of version", {"--vers"}, nullptr, {"bin/mvt unrecognized option \"--vers\""}},
      {"longer than format",
       {"--formats=png"},
       nullptr,
       {"bin/mvt unrecognized option \"--formats\""}},
      {"other case", {"--HELP"}, nullptr, {"bin/mvt unrecognized option \"--HELP\""}},
      {"prefix of import", {"--imp=DIR"}, nullptr, {"bin/mvt unrecognized option \"--imp\""}},
      {"prefix of quality",
       {"--import=d", "--qual=fast"},
       [](TSettings& s) { s.ImportDir = "d"; },
       {"bin/mvt unrecognized option \"--qual\""}},
      {"prefix of cache-out",
       {"--import=d", "--cache=x"},
       [](TSettings& s) { s.ImportDir = "d"; },
       {"bin/mvt unrecognized option \"--cache\""}},
      {"prefix of json",
       {"-l", "--js"},
       [](TSettings& s) { s.ListNames = true; },
       {"bin/mvt unrecognized option \"--js\""}},
      {"longer than import",
       {"--imports=d"},
       nullptr,
       {"bin/mvt unrecognized option \"--imports\""}},
      {"json in capitals",
       {"-l", "--JSON"},
       [](TSettings& s) { s.ListNames = true; },
       {"bin/mvt unrecognized option \"--JSON\""}},
      {"part of import and export, as before",
       {"--port=E"},
       [](TSettings& s) { s.ExportName = "E"; },
       {}},
      {"part of cache-out and output, as before",
       {"--out", "O"},
       [](TSettings& s) { SetOutput(s, "O"); },
       {}},
      {"part of data, as before", {"--at", "D"}, [](TSettings& s) { s.DataFile = "D"; }, {}},
      {"part of header and data, as before",
       {"--d"},
       nullptr,
       {"bin/mvt: option \"d\" is ambiguous"}},
      {"part of output, as before",
       {"--t=x.dds", "-n"},
       [](TSettings& s) { s.NoAlpha = true; },
       {"bin/mvt: option \"t\" is ambiguous"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectParse(c.arguments, c.edit, c.messages);
  }
}

TEST(SettingsTest, UsageErrorsOfTheNewOptions) {
  // Mistakes in these options end the run with ExitUsageError, whereas a missing value for -e or
  // --header only prints a message and goes on. Rows cover a missing value, a value outside the
  // allowed words, an empty folder, a value given to a flag, and an option whose partner is
  // absent, such as --json without -l. There is no edit column, as the settings of a refused run
  // are not compared.
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    Lines messages;
  } cases[] = {
      {"format in capitals",
       {"--format=PNG"},
       {"bin/mvt: option \"--format\" takes tga, png or dds, not \"PNG\""}},
      {"unknown format",
       {"--format", "bmp"},
       {"bin/mvt: option \"--format\" takes tga, png or dds, not \"bmp\""}},
      {"empty format",
       {"--format="},
       {"bin/mvt: option \"--format\" takes tga, png or dds, not \"\""}},
      {"format last", {"-l", "--format"}, {"bin/mvt: option format requires an argument"}},
      {"match last", {"--match"}, {"bin/mvt: option match requires an argument"}},
      {"dir last", {"--dir"}, {"bin/mvt: option dir requires an argument"}},
      {"empty dir", {"--dir="}, {"bin/mvt: option \"--dir\" takes a folder, not \"\""}},
      {"empty dir, next argument",
       {"--dir", ""},
       {"bin/mvt: option \"--dir\" takes a folder, not \"\""}},
      {"help with a value", {"--help=x"}, {"bin/mvt: option \"--help\" doesn't allow an argument"}},
      {"json with a value",
       {"-l", "--json=yes"},
       {"bin/mvt: option \"--json\" doesn't allow an argument"}},
      {"json with an empty value",
       {"-l", "--json="},
       {"bin/mvt: option \"--json\" doesn't allow an argument"}},
      {"json without the listing",
       {"--json", "-a"},
       {"bin/mvt: option \"--json\" applies to -l, which is not given"}},
      {"import last", {"--import"}, {"bin/mvt: option import requires an argument"}},
      {"empty import", {"--import="}, {"bin/mvt: option \"--import\" takes a folder, not \"\""}},
      {"empty import, next argument",
       {"--import", ""},
       {"bin/mvt: option \"--import\" takes a folder, not \"\""}},
      {"quality last",
       {"--import=d", "--quality"},
       {"bin/mvt: option quality requires an argument"}},
      {"empty quality",
       {"--import=d", "--quality="},
       {"bin/mvt: option \"--quality\" takes fast, normal or best, not \"\""}},
      {"quality in capitals",
       {"--import=d", "--quality=FAST"},
       {"bin/mvt: option \"--quality\" takes fast, normal or best, not \"FAST\""}},
      {"unknown quality, next argument",
       {"--quality", "good", "--import=d"},
       {"bin/mvt: option \"--quality\" takes fast, normal or best, not \"good\""}},
      {"quality without the import",
       {"--quality=fast", "-l"},
       {"bin/mvt: option \"--quality\" applies to --import, which is not given"}},
      {"cache-out last",
       {"--import=d", "--cache-out"},
       {"bin/mvt: option cache-out requires an argument"}},
      {"empty cache-out",
       {"--import=d", "--cache-out="},
       {"bin/mvt: option \"--cache-out\" takes a folder, not \"\""}},
      {"cache-out without the import",
       {"--cache-out", "x"},
       {"bin/mvt: option \"--cache-out\" applies to --import, which is not given"}},
      {"version with an empty value",
       {"--version="},
       {"bin/mvt: option \"--version\" doesn't allow an argument"}},
      // Parsing ends at the error: neither the later illegal letter nor --help is seen.
      {"ends where it stands",
       {"--format=x", "-q", "--help"},
       {"bin/mvt: option \"--format\" takes tga, png or dds, not \"x\""}},
      {"the table's messages before it stay",
       {"-q", "--dir="},
       {"bin/mvt: illegal option -- q", "bin/mvt: option \"--dir\" takes a folder, not \"\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Calls Parse directly, since ExpectParse insists on an empty exit code.
    const Parsed parsed = Parse(c.arguments);
    EXPECT_EQ(parsed.Exit, ExitUsageError);
    // The full list is compared, so "--format=x" followed by "-q" must give one line only, while a
    // "-q" ahead of "--dir=" keeps its own line before the refusal.
    EXPECT_EQ(parsed.Out, c.messages);
  }
}

// DDS keeps the blocks, so -n cannot apply to it; it is refused only where DDS would be written:
// by -e (--format=dds, or without --format an -o ending in .dds) or by -a (--format=dds only, as
// -o names the file of -e alone).
TEST(SettingsTest, NoAlphaIsAUsageErrorOnlyWhereDdsWouldBeWritten) {
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    // True if the run must end with ExitUsageError and the one line about -n; false if it must go
    // on without a message.
    bool refused;
  } cases[] = {
      {"-e with --format=dds", {"-n", "--format=dds", "-e", "x"}, true},
      {"-e with an -o ending in .DDS", {"-oout.DDS", "-lne", "x"}, true},
      {"-e with --output=x.dds, long forms", {"--noalpha", "--output=x.dds", "--exp=x"}, true},
      {"-e with an -o ending .dds past byte 255", {"-n", "-e", "x", "-o", kLong + ".dds"}, true},
      {"-a with --format=dds", {"-a", "-n", "--format=dds"}, true},
      {"-e to dds ahead of -a to tga", {"-e", "x", "-a", "-n", "-o", "x.dds"}, true},
      {"-a with -o x.dds: the batch writes tga", {"-a", "-n", "-o", "x.dds"}, false},
      {"-a with --output=x.dds, long forms", {"--noalpha", "--output=x.dds", "-a"}, false},
      {"no export at all", {"-n", "--format=dds"}, false},
      {"listing only", {"-oout.DDS", "-ln"}, false},
      {"-o ending .dds past byte 255, no export", {"-n", "-o", kLong + ".dds"}, false},
      {"-e with an empty name exports nothing", {"-e", "", "-n", "--format=dds", "-l"}, false},
      {"dds without -n", {"-e", "x", "-a", "--format=dds", "-o", "x.dds"}, false},
      {"--format wins over the ending of -o", {"-n", "--format=png", "-o", "x.dds", "-e", "x"},
       false},
      {"-n with the default output", {"-n", "-e", "x.dds", "-a"}, false},
      {"-e to png, -a to tga", {"-e", "x", "-o", "x.png", "-a", "-n"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Parsed parsed = Parse(c.arguments);
    // The refusal depends on the settings as a whole, not on the order of the options: -n stands
    // first in some refused rows and last in others. In "-e x -a -n -o x.dds" the batch would
    // write tga, but the named export would write dds, and that is enough to refuse.
    if (c.refused) {
      EXPECT_EQ(parsed.Exit, ExitUsageError);
      EXPECT_EQ(parsed.Out,
                Lines{"bin/mvt: option -n does not apply to dds, which keeps the blocks as they are"});
    } else {
      // An accepted row must be silent too, so -n together with dds gives no warning when no dds
      // would be written, as with "-n --format=dds" and no export.
      EXPECT_EQ(parsed.Exit, std::nullopt);
      EXPECT_EQ(parsed.Out, Lines{});
    }
  }
}

TEST(SettingsTest, HelpAndVersionStopWhereTheyStand) {
  const Parsed version = Parse({"--version"});
  EXPECT_EQ(version.Exit, 0);
  // The version line starts with the fixed word "morvextexture", not with the path the caller
  // passes in, which the error messages use.
  EXPECT_EQ(version.Out, Lines{std::string("morvextexture ") + Version});
  // regex_match must fit the whole string, so the version has to be exactly three numbers joined
  // by dots: "1.2.3" would pass, "1.2" or "1.2.3-rc" would not.
  EXPECT_TRUE(std::regex_match(Version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));

  const Parsed help = Parse({"--help"});
  EXPECT_EQ(help.Exit, 0);
  // ASSERT ends the test here if nothing was printed; with EXPECT the next line would read element
  // 0 of an empty vector.
  ASSERT_FALSE(help.Out.empty());
  EXPECT_EQ(help.Out[0], UsageLines[0]);
  std::string text;
  // Joining with line breaks lets the pieces below that begin with a line break check that an exit
  // code stands at the start of a line, and not merely that the digit occurs somewhere.
  for (const std::string& line : help.Out) text += line + "\n";
  for (const char* piece : {"-l, --list",
                            "-h, --header FILE",
                            "texture.cache.hdr.rtc",
                            "-d, --data FILE",
                            "texture.cache.data.rtc",
                            "-e, --export NAME",
                            "-o, --output FILE",
                            "texture.tga",
                            "texture.png",
                            "texture.dds",
                            "-n, --noalpha",
                            "-a, --all",
                            "--format=FORMAT",
                            "tga, png or dds",
                            "--match=PATTERN",
                            "fnmatch(3)",
                            "--dir=DIR",
                            "--help",
                            "--version",
                            "\n  0 ",
                            "\n  1 ",
                            "\n  2 ",
                            "\n  217 ",
                            "man morvextexture"}) {
    // The piece is added to the message because a failed search would otherwise show only two
    // positions and not say which text is absent.
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
  }

  // The texts captured above serve as the expected output, so these rows compare the whole text
  // line by line and not just pieces of it.
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    Lines before;  // the lines ahead of the text
    Lines text;
  } cases[] = {
      {"help, later errors unseen",
       {"-q", "--help", "-y", "--format=bad"},
       {"bin/mvt: illegal option -- q"},
       help.Out},
      {"version, then help unseen", {"-l", "--version", "--help"}, {}, version.Out},
      {"help ahead of -n with dds", {"--help", "-n", "--format=dds"}, {}, help.Out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Parsed parsed = Parse(c.arguments);
    EXPECT_EQ(parsed.Exit, 0);
    // The expected output is the earlier messages followed directly by the text. Comparing the
    // whole list proves that nothing after --help is looked at: "-y" and "--format=bad" would
    // otherwise add lines, and "-n --format=dds" must not turn the exit code into an error.
    Lines expected = c.before;
    expected.insert(expected.end(), c.text.begin(), c.text.end());
    EXPECT_EQ(parsed.Out, expected);
  }
}

TEST(SettingsTest, FormatAndPathOfTheExports) {
  using image::TImageFormat;
  // The format of a named export is settled in steps: --format if given, else the ending of the -o
  // path in any letter case, else tga. The batch skips the middle step, so "-o a/b.PnG" gives png
  // for the named export and tga for the batch.
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    TImageFormat named;
    // A path given with -o is kept as typed, even when empty or when its ending disagrees with
    // --format. Without -o it is "texture" plus the ending of the chosen format.
    std::string namedPath;
    TImageFormat batch;
  } cases[] = {
      {"defaults", {"-l"}, TImageFormat::Tga, "texture.tga", TImageFormat::Tga},
      {"--format png", {"--format=png"}, TImageFormat::Png, "texture.png", TImageFormat::Png},
      {"--format dds", {"--format=dds"}, TImageFormat::Dds, "texture.dds", TImageFormat::Dds},
      {"-o .png in any case", {"-o", "a/b.PnG"}, TImageFormat::Png, "a/b.PnG", TImageFormat::Tga},
      {"-o .dds", {"--output=b.dds"}, TImageFormat::Dds, "b.dds", TImageFormat::Tga},
      {"-o nothing but the ending", {"-o.png"}, TImageFormat::Png, ".png", TImageFormat::Tga},
      {"-o another ending", {"-o", "b.jpeg"}, TImageFormat::Tga, "b.jpeg", TImageFormat::Tga},
      {"-o without a dot", {"-o", "bpng"}, TImageFormat::Tga, "bpng", TImageFormat::Tga},
      {"-o ending in a folder", {"-o", "b.png/"}, TImageFormat::Tga, "b.png/", TImageFormat::Tga},
      {"-o empty", {"-o", ""}, TImageFormat::Tga, "", TImageFormat::Tga},
      {"--format wins over -o",
       {"-o", "b.png", "--format=tga"},
       TImageFormat::Tga,
       "b.png",
       TImageFormat::Tga},
      {"-o texture.tga given with --format",
       {"--format=dds", "-otexture.tga"},
       TImageFormat::Dds,
       "texture.tga",
       TImageFormat::Dds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Parsed parsed = Parse(c.arguments);
    // The three functions below are only of interest for a run that goes on. ASSERT leaves the
    // whole test, so the rows after a failing one are not tried.
    ASSERT_EQ(parsed.Exit, std::nullopt);
    EXPECT_EQ(NamedExportFormat(parsed.Settings), c.named);
    EXPECT_EQ(NamedExportPath(parsed.Settings), c.namedPath);
    EXPECT_EQ(BatchFormat(parsed.Settings), c.batch);
  }
}

TEST(SettingsTest, ValuesKeepEveryByte) {
  // The length is passed because the text contains a zero byte; built from the literal alone, the
  // string would end after "a b", 3 bytes instead of 6. The last two bytes lie above 0x7F, so they
  // also show that values are not limited to ASCII.
  const std::string name("a b\0\xE9\xFF", 6);
  // Uses the separate and the attached form, as the value is the whole argument in one and cut out
  // of it in the other.
  const Parsed parsed = Parse({"-e", name, "-o" + name});
  EXPECT_EQ(parsed.Settings.ExportName, name);
  EXPECT_EQ(parsed.Settings.OutputFile, name);
}

// The parser itself: codes, values and the end of the options, which stays the end.
TEST(OptionParserTest, CodesAndValues) {
  // A step is one call of NextOption. In "-lxh file word -e" the calls give l, then '?' for the
  // unknown x, then h with "file"; "word" is passed over, and the last -e gives '?' because no
  // value follows. Mistakes in the long-only options return MalformedLongOnly instead, which lets
  // the caller treat them differently from '?'.
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    std::vector<std::pair<int, std::string>> steps;  // code and OptionArgument, before the end
  } cases[] = {
      {"group and values",
       {"-lxh", "file", "word", "-e"},
       {{'l', ""}, {'?', ""}, {'h', "file"}, {'?', ""}}},
      {"long forms return the letters they mirror",
       {"--list", "--data=d", "--exp", "e", "--noal", "--all", "--header", "h", "--output=o"},
       {{'l', ""}, {'d', "d"}, {'e', "e"}, {'n', ""}, {'a', ""}, {'h', "h"}, {'o', "o"}}},
      {"value cleared by the next step", {"-ofile", "-a"}, {{'o', "file"}, {'a', ""}}},
      {"malformed long forms",
       {"--zz", "--a", "--list=1", "--data"},
       {{'?', ""}, {'?', ""}, {'?', ""}, {'?', ""}}},
      {"long-only options return their codes, values unchecked",
       {"--format=PNG", "--match", "m", "--dir=", "--help", "--version", "--dir"},
       {{OptionCode("format"), "PNG"},
        {OptionCode("match"), "m"},
        {OptionCode("dir"), ""},
        {OptionCode("help"), ""},
        {OptionCode("version"), ""},
        {MalformedLongOnly, ""}}},
      {"the import's options and --json too",
       {"--json", "--import=i", "--quality", "good", "--cache-out=", "--quality"},
       {{OptionCode("json"), ""},
        {OptionCode("import"), "i"},
        {OptionCode("quality"), "good"},
        {OptionCode("cache-out"), ""},
        {MalformedLongOnly, ""}}},
      {"a malformed long-only option does not end the parser",
       {"--help=1", "-l"},
       {{MalformedLongOnly, ""}, {'l', ""}}},
      {"nothing but non-options", {"x", "-", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Lines out;
    TOptionParser parser(c.arguments, kProgram,
                         [&](const std::string& line) { out.push_back(line); });
    for (const auto& [code, value] : c.steps) {
      // In the option string a colon after a letter means that it takes a value: d, e, h and o do,
      // while a, l and n don't. The long forms return these same letters, so one caller handles
      // both spellings.
      EXPECT_EQ(parser.NextOption("ad:e:h:lo:n"), code);
      // Checked after every step, flags and errors included, because a value left over from the
      // step before would look like the value of the current option: after "-ofile", the step for
      // -a must give an empty one.
      EXPECT_EQ(parser.OptionArgument(), value);
    }
    EXPECT_EQ(parser.NextOption("ad:e:h:lo:n"), EndOfOptions);
    // Asked twice on purpose: once the end is reached, a further call must report the end again
    // and not start over or read past the arguments.
    EXPECT_EQ(parser.NextOption("ad:e:h:lo:n"), EndOfOptions);
    EXPECT_EQ(parser.OptionArgument(), "");
  }
}

// MORVEXTEXTURE_THREADS takes a plain decimal number from 0 to 24; unset or empty leaves the
// choice to the machine, and anything else is refused whole.
TEST(ReadThreadsTest, TakesOnlyANumberFrom0To24) {
  // Refused rows expect 9, the number the loop puts in beforehand. No accepted row yields 9, so
  // finding it afterwards shows that the variable was left alone. The twenty-digit number is
  // larger than 64 bits can hold and must be refused, not wrapped round into the range.
  const struct {
    const char* label;
    // A null pointer stands for an unset variable, which is how getenv reports one.
    const char* value;
    bool ok;
    std::optional<unsigned> want;
  } cases[] = {
      {"unset", nullptr, true, std::nullopt},
      {"empty", "", true, std::nullopt},
      {"zero", "0", true, 0u},
      {"one", "1", true, 1u},
      {"the most", "24", true, 24u},
      {"leading zeros", "007", true, 7u},
      {"one too many", "25", false, 9u},
      {"far too many", "99999999999999999999", false, 9u},
      {"negative", "-1", false, 9u},
      {"plus sign", "+3", false, 9u},
      {"leading space", " 3", false, 9u},
      {"trailing space", "3 ", false, 9u},
      {"letters", "abc", false, 9u},
      {"number and letters", "4x", false, 9u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<unsigned> threads = 9u;  // what a refusal must leave alone
    // Unset and empty succeed and must replace the 9 with an empty optional. Success therefore
    // doesn't mean that a number is present: the caller has to look at the return value and the
    // optional separately.
    EXPECT_EQ(ReadThreads(c.value, threads), c.ok);
    EXPECT_EQ(threads, c.want);
  }
}

}  // namespace
}  // namespace cli
