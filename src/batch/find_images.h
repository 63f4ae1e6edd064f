#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/catalogue.h"
#include "image/formats.h"

// Which image beneath the import folder belongs to which texture.
namespace batch {

// The path of a texture's image beneath the import folder: its name and the format's extension,
// as the export of all textures names its file.
std::string ImagePath(std::string_view name, image::TImageFormat format);

// One texture that has an image: what its import reads.
struct TImportItem {
  std::size_t Index = 0;  // in the catalogue
  const cache::TTexture* Texture = nullptr;
  image::TImageFormat Format = image::TImageFormat::Png;
  std::uint64_t ImageBytes = 0;  // the image file's size when it was found
  std::string Refusal;           // not empty: refused before any work (two images)
};

// Looks for the images of `textures` (catalogue indices `indices`) beneath `folder`, of `format`
// only where one is given: returns an item for every texture that has one, in order. Two images
// without a format given make an item refused with "Two images for this texture: NAME.png and
// NAME.tga; --format= chooses". EOutOfMemory.
std::vector<TImportItem> FindImages(const std::vector<cache::TTexture>& textures,
                                    const std::vector<std::size_t>& indices, int folder,
                                    std::optional<image::TImageFormat> format);

}  // namespace batch
