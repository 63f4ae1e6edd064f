/*
 * Turns a decoded texture into a file on disk, either in its turn or ahead of it. Exporting in
 * turn decodes first and only then opens the output, so an error in decoding leaves the target
 * alone; the image is written to the replacement and committed. Work ahead of its turn stops after
 * finishing the file and hands the uncommitted replacement back, or a refusal. A separate lookup,
 * which writes nothing, tells whether an existing entry is to be kept.
 */
#include "batch/export.h"

#include <errno.h>
#include <sys/stat.h>

#include <string_view>

#include "base/errors.h"
#include "output/beneath.h"

namespace batch {

namespace {

output::TFilesBeingRead InputsOf(const image::TDecodedTexture& decoded,
                                 const TExportOptions& options) {
  // A copy, so that one texture's data file does not stay in the caller's options.
  output::TFilesBeingRead inputs = options.Inputs;
  inputs.Add(decoded.Fetch.DataInfo);
  return inputs;
}

// The identity of the open file `file`; zero where fstat fails, which no file that stands has.
base::TFileId IdentityOf(const base::TFile& file) {
  struct stat st;
  return ::fstat(file.Fd(), &st) == 0 ? base::IdOf(st) : base::TFileId();
}

}  // namespace

std::optional<base::TFileId> StandingToKeep(const TExportOptions& options) {
  if (options.Existing != output::TExisting::Keep) return std::nullopt;
  const std::string& path = options.OutputFile;
  if (output::MayEscape(path)) return std::nullopt;
  const std::size_t slash = path.rfind('/');
  const std::string_view dir =
      slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
  // A closed folder has two meanings, told apart by errno, hence the reset: nonzero is a failure,
  // zero means the root itself. "a/b.png" looks up "b.png" in "a"; "b.png" has an empty folder
  // part and is looked up in OutputRoot.
  errno = 0;
  const base::TFile folder = output::OpenFolderBeneath(options.OutputRoot, dir, false);
  if (!folder.IsOpen() && errno != 0) return std::nullopt;
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat st;
  // Not following links gives a symlink's own identity, even when it leads nowhere.
  if (::fstatat(folder.IsOpen() ? folder.Fd() : options.OutputRoot, leaf.c_str(), &st,
                AT_SYMLINK_NOFOLLOW) != 0 ||
      !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    return std::nullopt;
  }
  return base::IdOf(st);
}

base::TFileId WriteDecoded(const image::TDecodedTexture& decoded, const TExportOptions& options) {
  output::TReplacement out =
      output::TReplacement::Begin(options.OutputFile, InputsOf(decoded, options),
                                  options.OutputPolicy, options.OutputRoot, options.Existing);
  image::WriteImage(out.File(), decoded, options.Format);
  const base::TFileId written = IdentityOf(out.File());  // the rename keeps it
  out.Commit();
  return written;
}

base::TFileId ExportTexture(std::uint16_t format, std::uint32_t offset, std::uint32_t packedSize,
                            std::uint32_t unpackedSize, std::uint16_t width, std::uint16_t height,
                            const TExportOptions& options) {
  const image::TDecodedTexture decoded =
      image::DecodeTexture(format, offset, packedSize, unpackedSize, width, height, options);
  return WriteDecoded(decoded, options);
}  // the output is closed first, then the picture and the fetch are released

output::TPrepared WriteAhead(const image::TDecodedTexture& decoded, const TExportOptions& options,
                             base::TFileId& written) {
  output::TPrepared prepared =
      output::TReplacement::Prepare(options.OutputFile, InputsOf(decoded, options),
                                    options.OutputRoot, options.FreshRoot, options.Existing);
  if (!prepared.Output) return prepared;
  try {
    image::WriteImage(prepared.Output->File(), decoded, options.Format);
    // Read before Finish(), as fstat needs an open descriptor. If Finish() then raises, `written`
    // is already set, so it counts only when Output is present.
    written = IdentityOf(prepared.Output->File());
    prepared.Output->Finish();
  } catch (const base::EWriteError&) {
    // Written again in turn, so the failure shows where it belongs.
    prepared.Output.reset();
    prepared.Refusal = output::TRefusal::Unwritten;
  }
  return prepared;
}

}  // namespace batch
