#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "image/dxt.h"

namespace image {

// Height rows of Width pixels. Rows are stored bottom row first, the order a TGA file takes them,
// so the picture is written without a second copy.
class TRaster {
 public:
  // Every byte is 0 outside the top-left `coveredWidth` x `coveredHeight` pixels, which the caller
  // overwrites whole: the memory is not cleared twice. EOutOfMemory.
  TRaster(std::uint16_t width, std::uint16_t height, std::size_t coveredWidth,
          std::size_t coveredHeight);

  std::uint16_t Width() const noexcept { return width_; }
  std::uint16_t Height() const noexcept { return height_; }
  // Row y counted from the top; the next row down lies at Row(y) + RowStep().
  TColor* Row(std::size_t y) noexcept { return pixels_.get() + (height_ - 1 - y) * width_; }
  const TColor* Row(std::size_t y) const noexcept {
    return pixels_.get() + (height_ - 1 - y) * width_;
  }
  std::ptrdiff_t RowStep() const noexcept { return -static_cast<std::ptrdiff_t>(width_); }
  // All pixels, bottom row first.
  const TColor* BottomUp() const noexcept { return pixels_.get(); }
  std::size_t ByteSize() const noexcept { return std::size_t{width_} * height_ * sizeof(TColor); }

 private:
  struct TFree {
    void operator()(TColor* p) const noexcept { std::free(p); }
  };
  std::uint16_t width_;
  std::uint16_t height_;
  std::unique_ptr<TColor, TFree> pixels_;
};

}  // namespace image
