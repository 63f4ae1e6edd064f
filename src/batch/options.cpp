#include "batch/options.h"

#include "base/errors.h"

namespace batch {
namespace {

// Pictures of fewer pixels are exported in turn by the reporting thread where the workers look at
// their targets: for small files the folder's lock is the cost, and many threads that look up
// missing names beside the creations and renames only make each other sleep on it.
constexpr std::uint64_t AheadPixels = 128 * 128;

std::uint64_t PictureBytes(const cache::TTexture& texture) {
  return std::uint64_t{4} * texture.Width * texture.Height;
}

}  // namespace

std::string BatchOutputPath(std::string_view name, image::TImageFormat format) {
  const std::string_view extension = image::InfoOf(format).Extension;
  std::string path;
  base::SizeTo([&] { path.reserve(name.size() + extension.size()); });
  return path.append(name).append(extension);
}

TExportOptions ExportOptionsFor(const TBatchOptions& batch, const cache::TTexture& texture) {
  TExportOptions options;
  options.DataFile = batch.DataFile;
  options.OutputFile = BatchOutputPath(texture.Name, batch.Format);
  options.Format = batch.Format;
  options.NoAlpha = batch.NoAlpha;
  options.OutputPolicy = output::TPathPolicy::Beneath;
  options.OutputRoot = batch.Folder;
  options.Inputs = batch.Inputs;
  options.Existing = batch.Existing;
  return options;
}

std::uint64_t WorkBytes(const cache::TTexture& texture, image::TImageFormat format) {
  return format == image::TImageFormat::Dds ? texture.Fragments[0].UnpackedSize
                                            : PictureBytes(texture);
}

bool WorthDoingAhead(const cache::TTexture& texture, bool freshFolder) {
  return !texture.Fragments.empty() &&
         (freshFolder || std::uint64_t{texture.Width} * texture.Height >= AheadPixels);
}

std::uint64_t PeakBytes(const cache::TTexture& texture, image::TImageFormat format) {
  const cache::TFragment& first = texture.Fragments[0];
  const std::uint64_t pictures = format == image::TImageFormat::Dds   ? 0
                                 : format == image::TImageFormat::Png ? 3
                                                                      : 1;
  return std::uint64_t{first.PackedSize} + first.UnpackedSize + pictures * PictureBytes(texture);
}

}  // namespace batch
