#include "batch/find_images.h"

#include <iterator>

#include "base/errors.h"
#include "batch/options.h"
#include "output/beneath.h"

namespace batch {
namespace {

// "Two images for this texture: ..." for every count of images a texture can have.
constexpr const char* CountWords[] = {"", "", "Two", "Three"};
static_assert(std::size(CountWords) > std::size(image::ImageFormats),
              "a texture may have an image of every format");

std::string TooManyImages(std::string_view name, const std::vector<image::TImageFormat>& formats) {
  std::string refusal = std::string(CountWords[formats.size()]) + " images for this texture: ";
  for (std::size_t k = 0; k < formats.size(); ++k) {
    if (k > 0) refusal += k + 1 == formats.size() ? " and " : ", ";
    refusal += ImagePath(name, formats[k]);
  }
  return refusal + "; --format= chooses";
}

}  // namespace

std::string ImagePath(std::string_view name, image::TImageFormat format) {
  return BatchOutputPath(name, format);
}

std::vector<TImportItem> FindImages(const std::vector<cache::TTexture>& textures,
                                    const std::vector<std::size_t>& indices, int folder,
                                    std::optional<image::TImageFormat> format) {
  std::vector<TImportItem> items;
  for (const std::size_t index : indices) {
    const cache::TTexture& texture = textures[index];
    std::vector<image::TImageFormat> formats;
    std::uint64_t bytes = 0;
    for (const image::TImageFormatInfo& info : image::ImageFormats) {
      if (format && *format != info.Format) continue;
      const output::TFileBeneath found =
          output::OpenFileBeneath(folder, ImagePath(texture.Name, info.Format));
      if (found.Kind == output::TFileBeneath::TKind::Missing) continue;
      base::SizeTo([&] { formats.push_back(info.Format); });
      bytes = static_cast<std::uint64_t>(found.Status.st_size);
    }
    if (formats.empty()) continue;
    TImportItem item;
    item.Index = index;
    item.Texture = &texture;
    item.Format = formats[0];
    item.ImageBytes = bytes;
    if (formats.size() > 1) item.Refusal = TooManyImages(texture.Name, formats);
    base::SizeTo([&] { items.push_back(std::move(item)); });
  }
  return items;
}

}  // namespace batch
