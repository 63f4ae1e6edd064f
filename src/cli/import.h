#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/context.h"

namespace cli {

// The import run (--import=DIR): for every texture of the catalogue, read under the update's
// lock and narrowed by --match, the image beneath DIR replaces its pixels where it differs from
// what the texture exports today. One line per texture that has an image, then the counts;
// returns ExitSuccess when every image was imported or unchanged, ExitExportFailed when one was
// refused (or --match selected nothing), and when the new catalogue is in place but its folder
// could not be synced (a line says so). What no step handles (the catalogue, the data file or DIR
// missing, the data file full during the append) is raised, the cache as it was.
int ImportImages(TRunContext& run);

// The restore run (--restore): both cache files back to the originals that CATALOGUE.orig and its
// record keep, under the data file's lock. One line: "Restored: ..." or "Nothing to restore: ..."
// on standard output, ExitSuccess; for a backup without a record, "Cannot restore: ..." on
// standard error and ExitExportFailed, nothing touched. What it cannot handle is raised.
int RestoreOriginals(TRunContext& run);

// The progress line before the report of item `i` of `n`, `elapsed` milliseconds into the
// import: none within the first second, so that a short import shows none.
std::optional<std::string> ImportProgressLine(std::int64_t i, std::int64_t n, std::int64_t elapsed);

// "41.07": the PSNR with two decimals.
std::string PsnrText(double psnr);

}  // namespace cli
