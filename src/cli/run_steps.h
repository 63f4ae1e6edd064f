#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/context.h"
#include "cli/settings.h"

// The pieces of the run that its steps share: the selection by --match and the progress line.
namespace cli {

// Whether --match selects `name`: no patterns select every name; fnmatch(3) sees C strings, so a
// name holding a zero byte matches no pattern.
bool Selected(const TSettings& settings, std::string_view name);

// Whether --match was given and selects no texture of the catalogue.
bool SelectsNothing(const TRunContext& run);

// "No texture matches --match=P or --match=Q" on standard error.
void ReportEmptySelection(const TSettings& settings);

// Whole milliseconds between two readings of the wall clock, the fraction discarded.
std::int64_t ElapsedMilliseconds(std::chrono::system_clock::time_point start);

// "K out of N(P %) Approx time left: M minutes" before the (i+1)th of n steps, `elapsed`
// milliseconds after the start.
std::string ProgressLine(std::int64_t i, std::int64_t n, std::int64_t elapsed);

}  // namespace cli
