#pragma once

namespace cli {

constexpr int ExitSuccess = 0;
// The export by name failed or found nothing, a batch export failed or an import refused an image.
constexpr int ExitExportFailed = 1;
constexpr int ExitUncaughtError = 217;
// The import or the restore failed, and one line says why: the status of the uncaught-error
// report that these runs gave before, so that scripts keep taking it for a failure with the cache
// as it was.
constexpr int ExitImportFailed = ExitUncaughtError;

// The whole run: options, catalogue (read under a shared lock of the data file, held to the end),
// then listing, export by name and export of all textures; or the import alone, or the restore.
// Returns the exit status; every error that no export step handles ends in the uncaught-error
// report on standard output and 217 (the import and the restore report their own errors).
int Run(int argc, char** argv);

}  // namespace cli
