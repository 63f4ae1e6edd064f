#include "image/raster.h"

#include "base/errors.h"

namespace image {

TRaster::TRaster(std::uint16_t width, std::uint16_t height)
    : width_(width),
      height_(height),
      pixels_(static_cast<TColor*>(std::calloc(std::size_t{width} * height + 1, sizeof(TColor)))) {
  if (!pixels_) throw base::EOutOfMemory();
}

}  // namespace image
