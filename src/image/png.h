#pragma once

#include <cstdint>

#include "base/file.h"
#include "image/raster.h"

namespace image {

// Exception "PNG cannot hold an image of width or height 0" when either is 0: a PNG header may
// not carry a zero side. Callers ask before they touch the output.
void RequirePngSize(std::uint16_t width, std::uint16_t height);

// Writes the raster as an 8-bit RGBA PNG (colour type 6, not interlaced), rows top to bottom,
// with nothing but the IHDR, IDAT and IEND chunks, so the same picture always gives the same
// bytes. Beside the raster it needs the filtered rows and their compressed form, each about the
// raster's size, at once. Raises what RequirePngSize raises (before writing), EOutOfMemory and
// EWriteError.
void WritePng(base::TFile& out, const TRaster& raster);

// The encoder's choices, which bench/png_bench.cpp weighs against each other; WritePng takes
// PngDefault. Adaptive picks, row by row, the filter whose bytes have the smallest sum of
// magnitudes.
enum class TPngFilter { None, Sub, Up, Average, Paeth, Adaptive };

struct TPngEncoding {
  TPngFilter Filter;
  int Level;  // libdeflate's compression level, 1 (fastest) to 12
};

// Measured on the benchmark's pictures: decoded blocks repeat exact pixels, which prediction
// filters turn into different bytes, so unfiltered rows deflate best as well as fastest.
inline constexpr TPngEncoding PngDefault{TPngFilter::None, 1};

void WritePng(base::TFile& out, const TRaster& raster, const TPngEncoding& encoding);

}  // namespace image
