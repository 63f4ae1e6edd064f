#include "batch/export.h"

#include "base/errors.h"

namespace batch {

namespace {

output::TFilesBeingRead InputsOf(const image::TDecodedTexture& decoded,
                                 const TExportOptions& options) {
  output::TFilesBeingRead inputs = options.Inputs;
  inputs.Add(decoded.Fetch.DataInfo);
  return inputs;
}

}  // namespace

void WriteDecoded(const image::TDecodedTexture& decoded, const TExportOptions& options) {
  output::TReplacement out = output::TReplacement::Begin(
      options.OutputFile, InputsOf(decoded, options), options.OutputPolicy, options.OutputRoot);
  image::WriteImage(out.File(), decoded, options.Format);
  out.Commit();
}

void ExportTexture(std::uint16_t format, std::uint32_t offset, std::uint32_t packedSize,
                   std::uint32_t unpackedSize, std::uint16_t width, std::uint16_t height,
                   const TExportOptions& options) {
  const image::TDecodedTexture decoded =
      image::DecodeTexture(format, offset, packedSize, unpackedSize, width, height, options);
  WriteDecoded(decoded, options);
}  // the output is closed first, then the picture and the fetch are released

output::TPrepared WriteAhead(const image::TDecodedTexture& decoded, const TExportOptions& options) {
  output::TPrepared prepared = output::TReplacement::Prepare(
      options.OutputFile, InputsOf(decoded, options), options.OutputRoot, options.FreshRoot);
  if (!prepared.Output) return prepared;
  try {
    image::WriteImage(prepared.Output->File(), decoded, options.Format);
    prepared.Output->Finish();
  } catch (const base::EWriteError&) {
    // Written again in turn, so the failure shows where it belongs.
    prepared.Output.reset();
    prepared.Refusal = output::TRefusal::Unwritten;
  }
  return prepared;
}

}  // namespace batch
