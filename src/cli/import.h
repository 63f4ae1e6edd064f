#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/errors.h"
#include "cli/context.h"

namespace cli {

// The import run (--import=DIR): for every texture of the catalogue, read under the update's
// lock and narrowed by --match, the image beneath DIR replaces its pixels where it differs from
// what the texture exports today. While the work runs only the progress lines and the refusals'
// error lines are written; the cache update is committed, and only then the report: a line per
// texture replaced, refused or skipped (per unchanged one too with --verbose), a line on standard
// error per file beneath DIR that no texture takes, and the counts. So every line of the report is
// true once written, and a report that cannot be written (its reader gone) changes nothing of
// the status: ExitSuccess when every image was imported or unchanged, ExitExportFailed when one
// was refused, when no image was used at all (or --match selected nothing), and when the new
// catalogue is in place but its folder could not be synced (a line says so). An error before or
// at the commit (the cache, the data file or DIR missing, a read-only file, a full disk, a console
// line that cannot be written) ends the update, the cache as it was, and writes one line
// "Error: ...; nothing was imported, the cache is unchanged" on standard error (and, after other
// lines on standard output, "Nothing imported: the cache is unchanged" there): ExitImportFailed.
// With --dry-run the same lines and status, and nothing written.
int ImportImages(TRunContext& run);

// The restore run (--restore): both cache files back to the originals that CATALOGUE.orig and its
// record keep, under the data file's lock. One line: "Restored: ..." or "Nothing to restore: ..."
// on standard output, ExitSuccess; for a backup without a record, or a record whose backup is
// missing, "Cannot restore: ..." on standard error and ExitExportFailed, nothing touched. An error
// writes one line "Error: ..." on standard error: ExitImportFailed.
int RestoreOriginals(TRunContext& run);

// The progress line before the report of item `i` of `n`, `elapsed` milliseconds into the
// import: none within the first second, so that a short import shows none; the time left below a
// minute in seconds ("Approx time left: 42 seconds").
std::optional<std::string> ImportProgressLine(std::int64_t i, std::int64_t n, std::int64_t elapsed);

// "41.07": the PSNR with two decimals.
std::string PsnrText(double psnr);

// Where the import was when an error ended it.
enum class TImportStage {
  Begin,   // locking the data file and reading the catalogue
  Folder,  // opening DIR
  Work,    // looking for the images, importing them, writing the payloads
  Commit,  // the commit of the update
};

// The one line of an error `e` that ended the import at `stage`, without "Error: " and its end:
// what could not be done, with the path, the system's reason and a hint where one helps
// ("cannot read the catalogue "X": No such file or directory; run it in the game's folder, or
// give -h and -d").
std::string ImportErrorText(const TSettings& settings, const base::Exception& e,
                            TImportStage stage);

}  // namespace cli
