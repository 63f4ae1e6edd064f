#pragma once

#include <optional>

#include "image/read_image.h"

namespace image {

// The check every reader makes once it knows the image's size, before it takes pixel memory:
// the expected size when one is given (RequireImageSize), then the 65535 x 65535 a raster holds.
void RequireImageFits(TImageSize image, std::optional<TImageSize> expected);

}  // namespace image
