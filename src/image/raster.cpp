#include "image/raster.h"

#include <cstring>

#include "base/errors.h"
#include "base/memory.h"

namespace image {

TRaster::TRaster(std::uint16_t width, std::uint16_t height, std::size_t coveredWidth,
                 std::size_t coveredHeight)
    : width_(width),
      height_(height),
      pixels_(static_cast<TColor*>(
          std::malloc(base::ByteCount(std::uint64_t{width} * height + 1, sizeof(TColor))))) {
  if (!pixels_) throw base::EOutOfMemory();
  // Rows below the covered part (stored first), then the uncovered tail of each covered row.
  const std::size_t rowBytes = std::size_t{width} * sizeof(TColor);
  std::memset(static_cast<void*>(pixels_.get()), 0, (height - coveredHeight) * rowBytes);
  if (coveredWidth < width) {
    for (std::size_t y = 0; y < coveredHeight; ++y) {
      std::memset(static_cast<void*>(Row(y) + coveredWidth), 0,
                  (width - coveredWidth) * sizeof(TColor));
    }
  }
}

}  // namespace image
