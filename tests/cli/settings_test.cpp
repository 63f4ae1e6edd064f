#include "cli/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace cli {
namespace {

// Messages must begin with whatever path the caller hands over, not with the test binary's own.
const char* const kProgram = "bin/mvt";

using Lines = std::vector<std::string>;
using Edit = void (*)(TSettings&);

std::string Describe(const TSettings& s) {
  return "HeaderFile=[" + s.HeaderFile + "] DataFile=[" + s.DataFile +
         "] ListNames=" + std::to_string(s.ListNames) + " ExportName=[" + s.ExportName +
         "] OutputFile=[" + s.OutputFile + "] ExportAll=" + std::to_string(s.ExportAll) +
         " NoAlpha=" + std::to_string(s.NoAlpha);
}

struct Parsed {
  bool Proceed;
  TSettings Settings;
  Lines Out;
};

Parsed Parse(const std::vector<std::string>& arguments) {
  Parsed parsed{false, {}, {}};
  parsed.Proceed = ParseArguments(arguments, kProgram, parsed.Settings,
                                  [&](const std::string& line) { parsed.Out.push_back(line); });
  return parsed;
}

void ExpectParse(const std::vector<std::string>& arguments, Edit edit, const Lines& messages) {
  TSettings expected;
  if (edit != nullptr) edit(expected);
  const Parsed parsed = Parse(arguments);
  EXPECT_TRUE(parsed.Proceed);
  EXPECT_EQ(Describe(parsed.Settings), Describe(expected));
  EXPECT_EQ(parsed.Out, messages);
}

TEST(SettingsTest, NoArgumentsWritesUsageAndStops) {
  const Parsed parsed = Parse({});
  EXPECT_FALSE(parsed.Proceed);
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
         s.OutputFile = "O";
       },
       {}},
      {"every value option, attached",
       {"-hH", "-dD", "-eE", "-oO"},
       [](TSettings& s) {
         s.HeaderFile = "H";
         s.DataFile = "D";
         s.ExportName = "E";
         s.OutputFile = "O";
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
         s.ListNames = true;
         s.HeaderFile = "cat.rtc";
       },
       {}},
      {"group ending in a value letter takes the next argument",
       {"-nd", "data.rtc", "-a"},
       [](TSettings& s) {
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
       [](TSettings& s) { s.OutputFile = "-a"; },
       {}},
      {"empty next argument is an empty value",
       {"-e", "", "-o", ""},
       [](TSettings& s) { s.OutputFile = ""; },
       {}},
      {"double dash as a value does not end options",
       {"-h", "--", "-l"},
       [](TSettings& s) {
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
    SCOPED_TRACE(c.label);
    ExpectParse(c.arguments, c.edit, c.messages);
  }
}

TEST(SettingsTest, LongOptions) {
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
         s.OutputFile = "O";
         s.ListNames = s.NoAlpha = s.ExportAll = true;
       },
       {}},
      {"values after equals signs",
       {"--header=H", "--data=D", "--export=E", "--output=O"},
       [](TSettings& s) {
         s.HeaderFile = "H";
         s.DataFile = "D";
         s.ExportName = "E";
         s.OutputFile = "O";
       },
       {}},
      {"only the first equals sign splits",
       {"--output=a=b"},
       [](TSettings& s) { s.OutputFile = "a=b"; },
       {}},
      {"empty value after equals sign", {"--header="}, [](TSettings& s) { s.HeaderFile = ""; }, {}},
      {"next argument is a value whatever it looks like",
       {"--export", "-l", "--output", "--all"},
       [](TSettings& s) {
         s.ExportName = "-l";
         s.OutputFile = "--all";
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
         s.HeaderFile = "H";
         s.ExportName = "E";
         s.OutputFile = "O";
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

TEST(SettingsTest, ArgumentsAreCutTo255Bytes) {
  const std::string big(300, 'v');
  const std::string cut(255, 'v');
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    std::string headerFile;
    bool listNames;
  } cases[] = {
      {"separate value", {"-h", big}, cut, false},
      {"attached value", {"-h" + big}, std::string(253, 'v'), false},
      {"long form, next argument", {"--header", big}, cut, false},
      {"long form after equals sign", {"--header=" + big}, std::string(246, 'v'), false},
      // The illegal letter stands past byte 255, so it is never seen.
      {"group", {"-" + std::string(254, 'l') + "x"}, "texture.cache.hdr.rtc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Parsed parsed = Parse(c.arguments);
    EXPECT_EQ(parsed.Settings.HeaderFile, c.headerFile);
    EXPECT_EQ(parsed.Settings.ListNames, c.listNames);
    EXPECT_EQ(parsed.Out, Lines{});
  }
}

TEST(SettingsTest, ValuesKeepEveryByte) {
  const std::string name("a b\0\xE9\xFF", 6);
  const Parsed parsed = Parse({"-e", name, "-o" + name});
  EXPECT_EQ(parsed.Settings.ExportName, name);
  EXPECT_EQ(parsed.Settings.OutputFile, name);
}

// The parser itself: codes, values and the end of the options, which stays the end.
TEST(OptionParserTest, CodesAndValues) {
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
      {"nothing but non-options", {"x", "-", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Lines out;
    TOptionParser parser(c.arguments, kProgram,
                         [&](const std::string& line) { out.push_back(line); });
    for (const auto& [code, value] : c.steps) {
      EXPECT_EQ(parser.NextOption("ad:e:h:lo:n"), code);
      EXPECT_EQ(parser.OptionArgument(), value);
    }
    EXPECT_EQ(parser.NextOption("ad:e:h:lo:n"), EndOfOptions);
    EXPECT_EQ(parser.NextOption("ad:e:h:lo:n"), EndOfOptions);
    EXPECT_EQ(parser.OptionArgument(), "");
  }
}

}  // namespace
}  // namespace cli
