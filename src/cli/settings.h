#pragma once

#include <functional>
#include <string>
#include <vector>

namespace cli {

struct TSettings {
  std::string HeaderFile = "texture.cache.hdr.rtc";
  std::string DataFile = "texture.cache.data.rtc";
  bool ListNames = false;
  std::string ExportName;  // empty: no export by name
  std::string OutputFile = "texture.tga";
  bool ExportAll = false;
  bool NoAlpha = false;
};

using TLineSink = std::function<void(const std::string&)>;

constexpr int EndOfOptions = 255;
constexpr int MalformedOption = '?';
constexpr std::size_t ArgumentLimit = 255;  // bytes of an argument the parser looks at

// Splits arguments into option letters and values. Messages about malformed options go to
// `report`, each beginning with the program path.
class TOptionParser {
 public:
  TOptionParser(std::vector<std::string> arguments, std::string programPath, TLineSink report);

  // The next option letter of `optionString` ("x:" marks a letter that takes a value), '?' after a
  // message, or EndOfOptions. Long forms ("--list", "--header=FILE") return the letter they mirror.
  int NextOption(const std::string& optionString);
  const std::string& OptionArgument() const noexcept { return optionArgument_; }

 private:
  std::string Argument(std::size_t index) const;  // cut to ArgumentLimit bytes
  int NextLongOption(const std::string& argument);
  void Report(const std::string& text) const { report_(programPath_ + text); }

  std::vector<std::string> arguments_;  // after the program name; index 0 is argument 1
  std::string programPath_;
  TLineSink report_;
  std::size_t argumentIndex_ = 0;
  std::size_t groupPosition_ = 0;  // 0: at the start of a new argument
  std::string optionArgument_;
};

extern const char* const UsageLines[8];

// Fills `settings` from `arguments`; with no arguments writes the usage text and returns false.
bool ParseArguments(const std::vector<std::string>& arguments, const std::string& programPath,
                    TSettings& settings, const TLineSink& writeLine);

// The path of the running executable, as the system reports it.
std::string ProgramPath();

}  // namespace cli
