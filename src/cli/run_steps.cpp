/*
 * Decides which textures --match lets through and formats the progress line of a long run.
 * Selected judges one name, and SelectsNothing asks it for each texture until one passes, so both
 * agree on what a match is. Nothing here keeps state; the caller passes in the start time and the
 * counts.
 */
#include "cli/run_steps.h"

#include <fnmatch.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/console.h"

namespace cli {

bool Selected(const TSettings& settings, std::string_view name) {
  if (settings.Match.empty()) return true;
  if (name.find('\0') != std::string_view::npos) return false;
  const std::string text(name);
  for (const std::string& pattern : settings.Match) {
    if (::fnmatch(pattern.c_str(), text.c_str(), 0) == 0) return true;
  }
  return false;
}

bool SelectsNothing(const TRunContext& run) {
  if (run.Settings.Match.empty()) return false;
  for (const cache::TTexture& texture : run.Textures) {
    if (Selected(run.Settings, texture.Name)) return false;
  }
  return true;
}

// A pattern that names a folder ("ui" for "ui/*") selects nothing and would pass unnoticed.
void ReportEmptySelection(const TSettings& settings) {
  std::vector<std::string_view> pieces = {"No texture matches "};
  for (const std::string& pattern : settings.Match) {
    if (pieces.size() > 1) pieces.push_back(" or ");
    pieces.push_back("--match=");
    pieces.push_back(pattern);
  }
  WriteLine(StandardError, pieces);
}

std::int64_t ElapsedMilliseconds(std::chrono::system_clock::time_point start) {
  using namespace std::chrono;
  // The wall clock may be set back during the run; the absolute value keeps the result from being
  // negative.
  return std::llabs(duration_cast<milliseconds>(system_clock::now() - start).count());
}

std::string ProgressLine(std::int64_t i, std::int64_t n, std::int64_t elapsed) {
  const std::int64_t percent = n >= 2 ? i * 100 / (n - 1) : 100;
  // N x e overflows 64 bits only after a clock jump of centuries; 128 bits keep it defined.
  __extension__ using TWide = __int128;
  // Step i + 1 counts as done: n = 10, i = 4 and 120000 ms give 240000 in total, so 2 minutes
  // left.
  const TWide total = static_cast<TWide>(n) * elapsed / (i + 1);
  const auto minutes = static_cast<std::int64_t>((total - elapsed) / 60000);
  return base::Decimal(i + 1) + " out of " + base::Decimal(n) + "(" + base::Decimal(percent) +
         " %) Approx time left: " + base::Decimal(minutes) + " minutes";
}

}  // namespace cli
