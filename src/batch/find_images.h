#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "cache/catalogue.h"
#include "image/formats.h"

// Which image beneath the import folder belongs to which texture.
namespace batch {

// The path of a texture's image beneath the import folder: its name and the format's extension,
// as the export of all textures names its file.
std::string ImagePath(std::string_view name, image::TImageFormat format);

// "Unable to open file "PATH": REASON": an image that is there, or may be, but could not be looked
// at or opened (a folder on the way that cannot be searched, descriptors run out), with the
// system's text for `systemError`.
std::string ImageOpenMessage(std::string_view path, int systemError);

// The same as an error of the family, the errno kept so that a shortage is told from a fault.
class EImageOpenError : public base::Exception {
 public:
  EImageOpenError(std::string_view path, int systemError);
  const char* ClassName() const noexcept override { return "EImageOpenError"; }
};

// One texture that has an image: what its import reads.
struct TImportItem {
  std::size_t Index = 0;  // in the catalogue
  const cache::TTexture* Texture = nullptr;
  image::TImageFormat Format = image::TImageFormat::Png;
  std::uint64_t ImageBytes = 0;  // the image file's size when it was found
  std::string Refusal;           // not empty: refused before any work (two images, no look)
};

// A texture whose image file is the image of a texture later in the catalogue as well: the export
// of all textures writes in catalogue order, so the last of them wrote the file, and the file is
// that one's.
struct TSkippedImage {
  std::size_t Index = 0;  // in the catalogue
  const cache::TTexture* Texture = nullptr;
  const cache::TTexture* Owner = nullptr;  // the last texture whose image the file is
  std::string Path;                        // the owner's path of the file
};

struct TFoundImages {
  std::vector<TImportItem> Items;      // in catalogue order
  std::vector<TSkippedImage> Skipped;  // in catalogue order
};

// Looks for the images of `textures` (catalogue indices `indices`, in catalogue order) beneath
// `folder`, of `format` only where one is given. Gives an item for every texture that has an
// image, and for every texture whose image could not be looked for (refused with
// ImageOpenMessage, naming the first path that failed); two images without a format given make
// an item refused with "Two images for this texture: NAME.png and NAME.tga; --format= chooses".
// Where the images of several of the textures are one name in a folder, which the export wrote
// for each (one name twice, names spelt apart, a folder symlink, letters that differ only in case
// on a folder that ignores case), the file belongs to the last of them, and each of the others is
// skipped instead; a symlink or hard link made since is a name of its own.
// EOutOfMemory.
TFoundImages FindImages(const std::vector<cache::TTexture>& textures,
                        const std::vector<std::size_t>& indices, int folder,
                        std::optional<image::TImageFormat> format);

}  // namespace batch
