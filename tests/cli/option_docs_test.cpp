// README.md and the man page against the option table: each names every option of
// cli::Options() and no other, so an option added, renamed or dropped in the table and not in the
// documents (or the other way round) fails here.
//
// How a document names an option:
// - README.md, section "## Usage": the first code block there is the synopsis, which names the
//   letter options by their letters (`-l`) and the long-only options by their long names
//   (`--format`); the table with the header row "| short | long | meaning | default |" has one row
//   an option, whose first cell names its letter (`-h FILE`, or nothing) and whose second cell its
//   long name (`--header FILE`, `--header=FILE`; every spelling of the cell the same name).
// - man/morvextexture.1: the SYNOPSIS section names the options as the README's synopsis does,
//   with \- for each dash (\-l, \-\-format=tga|png|dds); in the OPTIONS section every tag line (the
//   line after .TP) names one option, by its letter and long name or by its long name alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/settings.h"

namespace {

using Names = std::vector<std::string>;

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Names Sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

// "-l --list" for an option with a letter, "--format" for a long-only one.
std::string KeyOf(const std::string& letter, const std::string& name) {
  return letter.empty() ? "--" + name : "-" + letter + " --" + name;
}

// What the synopses must name: the letters, and the long-only options by their names.
Names SynopsisNamesOfTheTable() {
  Names names;
  for (const cli::TOption& option : cli::Options()) {
    names.push_back(option.Letter != 0 ? std::string("-") + option.Letter : "--" + option.Name);
  }
  return Sorted(names);
}

Names KeysOfTheTable() {
  Names keys;
  for (const cli::TOption& option : cli::Options()) {
    keys.push_back(KeyOf(option.Letter != 0 ? std::string(1, option.Letter) : "", option.Name));
  }
  return Sorted(keys);
}

// The option tokens of `text` in order: "--name" for a long one, "-x" for a letter. `dash` is how
// the document writes a dash: "-" in Markdown, "\\-" in roff.
Names Tokens(const std::string& text, const std::string& dash) {
  const std::string d = dash == "-" ? "-" : "\\\\-";
  const std::regex token("(?:^|[^A-Za-z0-9\\\\-])(" + d + d + "([a-z][a-z0-9-]*)|" + d +
                         "([A-Za-z])(?![A-Za-z0-9]))");
  Names tokens;
  for (std::sregex_iterator it(text.begin(), text.end(), token), end; it != end; ++it) {
    tokens.push_back((*it)[2].matched ? "--" + (*it)[2].str() : "-" + (*it)[3].str());
  }
  return tokens;
}

// Roff without its font changes and other escapes that stand between a dash and a name.
std::string WithoutFontEscapes(const std::string& roff) {
  return std::regex_replace(roff, std::regex("\\\\(f[A-Z]|f\\(..|f\\[[^]]*\\]|c|&|%)"), "");
}

// The lines from the one that is `heading` to the next that begins with `next`.
std::vector<std::string> Section(const std::vector<std::string>& lines, const std::string& heading,
                                 const std::string& next) {
  const auto begin = std::find(lines.begin(), lines.end(), heading);
  if (begin == lines.end()) return {};
  const auto end = std::find_if(begin + 1, lines.end(), [&](const std::string& line) {
    return line.compare(0, next.size(), next) == 0;
  });
  return {begin + 1, end};
}

// The cells of a Markdown table row; "\|" is a bar inside a cell.
std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t k = 1; k < row.size(); ++k) {
    if (row[k] == '\\' && k + 1 < row.size() && row[k + 1] == '|') {
      cell += row[++k];
    } else if (row[k] == '|') {
      cells.push_back(cell);
      cell.clear();
    } else {
      cell += row[k];
    }
  }
  return cells;
}

// The one option a row's letter and long-name tokens make up, or a description of what is wrong.
std::string KeyOfEntry(const Names& letters, const Names& names, const std::string& where) {
  Names distinct = Sorted(names);
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (letters.size() > 1 || distinct.size() != 1) return "not one option: " + where;
  return KeyOf(letters.empty() ? "" : letters[0].substr(1), distinct[0].substr(2));
}

// The long-only options of the table, by their long names.
Names LongOnlyNamesOfTheTable() {
  Names names;
  for (const cli::TOption& option : cli::Options()) {
    if (option.Letter == 0) names.push_back("--" + option.Name);
  }
  return Sorted(names);
}

// The option tokens of `text` from the first `from` to the `to` after it: the list a sentence of
// the command-line rules gives of the options recognised only when spelled in full.
Names TokensBetween(const std::string& text, const std::string& from, const std::string& to,
                    const std::string& dash) {
  const std::size_t begin = text.find(from);
  if (begin == std::string::npos) return {"no \"" + from + "\""};
  const std::size_t end = text.find(to, begin);
  if (end == std::string::npos) return {"no \"" + to + "\" after \"" + from + "\""};
  return Tokens(text.substr(begin + from.size(), end - begin - from.size()), dash);
}

TEST(OptionDocsTest, TheOptionsSpelledInFullAreTheLongOnlyOnesOfTheTable) {
  EXPECT_EQ(Sorted(TokensBetween(ReadFile(README_PATH), "the options without a letter",
                                 "are recognised only when spelled", "-")),
            LongOnlyNamesOfTheTable());
  EXPECT_EQ(Sorted(TokensBetween(WithoutFontEscapes(ReadFile(MAN_PAGE_PATH)),
                                 "The options that have no letter",
                                 "are recognised only when spelled", "\\-")),
            LongOnlyNamesOfTheTable());
}

TEST(OptionDocsTest, TheReadmeNamesEveryOptionOfTheTableAndNoOther) {
  const std::vector<std::string> usage =
      Section(SplitLines(ReadFile(README_PATH)), "## Usage", "## ");
  ASSERT_FALSE(usage.empty()) << "no \"## Usage\" section in " << README_PATH;

  const auto fence = [&](std::vector<std::string>::const_iterator from) {
    return std::find_if(from, usage.end(),
                        [](const std::string& line) { return line.compare(0, 3, "```") == 0; });
  };
  const auto open = fence(usage.begin());
  ASSERT_NE(open, usage.end()) << "no synopsis";
  const auto close = fence(open + 1);
  ASSERT_NE(close, usage.end()) << "the synopsis does not end";
  std::string synopsis;
  for (auto line = open + 1; line != close; ++line) synopsis += *line + "\n";
  EXPECT_EQ(Sorted(Tokens(synopsis, "-")), SynopsisNamesOfTheTable()) << synopsis;

  const auto header = std::find(usage.begin(), usage.end(), "| short | long | meaning | default |");
  ASSERT_NE(header, usage.end()) << "no options table";
  ASSERT_NE(header + 1, usage.end());
  Names keys;
  for (auto row = header + 2; row != usage.end() && row->compare(0, 1, "|") == 0; ++row) {
    const std::vector<std::string> cells = Cells(*row);
    ASSERT_GE(cells.size(), 2u) << *row;
    const Names letters = Tokens(cells[0], "-");
    const Names names = Tokens(cells[1], "-");
    const bool lettersOnly = std::all_of(letters.begin(), letters.end(), [](const std::string& t) {
      return t.compare(0, 2, "--") != 0;
    });
    const bool namesOnly = std::all_of(names.begin(), names.end(), [](const std::string& t) {
      return t.compare(0, 2, "--") == 0;
    });
    keys.push_back(lettersOnly && namesOnly ? KeyOfEntry(letters, names, *row)
                                            : "letters and names mixed up: " + *row);
  }
  EXPECT_EQ(Sorted(keys), KeysOfTheTable());
}

TEST(OptionDocsTest, TheManPageNamesEveryOptionOfTheTableAndNoOther) {
  const std::vector<std::string> page = SplitLines(ReadFile(MAN_PAGE_PATH));

  const std::vector<std::string> synopsisLines = Section(page, ".SH SYNOPSIS", ".SH ");
  ASSERT_FALSE(synopsisLines.empty()) << "no SYNOPSIS section in " << MAN_PAGE_PATH;
  std::string synopsis;
  for (const std::string& line : synopsisLines) synopsis += WithoutFontEscapes(line) + "\n";
  EXPECT_EQ(Sorted(Tokens(synopsis, "\\-")), SynopsisNamesOfTheTable()) << synopsis;

  const std::vector<std::string> options = Section(page, ".SH OPTIONS", ".SH ");
  ASSERT_FALSE(options.empty()) << "no OPTIONS section in " << MAN_PAGE_PATH;
  Names keys;
  for (std::size_t k = 0; k + 1 < options.size(); ++k) {
    if (options[k] != ".TP") continue;
    const std::string tag = WithoutFontEscapes(options[k + 1]);
    Names letters;
    Names names;
    for (const std::string& token : Tokens(tag, "\\-")) {
      (token.compare(0, 2, "--") == 0 ? names : letters).push_back(token);
    }
    keys.push_back(KeyOfEntry(letters, names, tag));
  }
  EXPECT_EQ(Sorted(keys), KeysOfTheTable());
}

}  // namespace
