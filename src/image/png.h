#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/file.h"
#include "image/raster.h"

namespace image {

// Exception "PNG cannot hold an image of width or height 0" when either is 0: a PNG header may
// not carry a zero side. Callers ask before they touch the output.
void RequirePngSize(std::uint16_t width, std::uint16_t height);

// Writes the raster as an 8-bit RGBA PNG (colour type 6, not interlaced), rows top to bottom,
// with nothing but the IHDR, IDAT and IEND chunks, so the same picture always gives the same
// bytes. Beside the raster it needs room for the compressed rows, a little more than the raster's
// size, and per thread 0.7 MB of compressor state kept for the next picture. Raises what
// RequirePngSize raises (before writing), EOutOfMemory and EWriteError.
void WritePng(base::TFile& out, const TRaster& raster);

// The encoder's choices, which bench/png_bench.cpp weighs against each other; WritePng takes
// PngDefault. Adaptive picks, row by row, the filter whose bytes have the smallest sum of
// magnitudes.
enum class TPngFilter { None, Sub, Up, Average, Paeth, Adaptive };

struct TPngEncoding {
  TPngFilter Filter;
  int Level;  // ISA-L's compression level, 0 (fastest) to 3
};

// Measured on the benchmark's pictures: decoded blocks repeat exact pixels, which prediction
// filters turn into different bytes, so unfiltered rows deflate best as well as fastest; ISA-L's
// level 2 compresses them about twice as fast as libdeflate's fastest level, into files about 1.1
// times as large.
inline constexpr TPngEncoding PngDefault{TPngFilter::None, 2};

// Raises what WritePng(out, raster) raises, and Exception when ISA-L refuses the level.
void WritePng(base::TFile& out, const TRaster& raster, const TPngEncoding& encoding);

// The two halves of WritePng, for weighing other compressors on the same rows: the filtered
// image (per row its filter type byte, then the filtered R,G,B,A bytes; EOutOfMemory), and the
// PNG file around a zlib stream of it (EWriteError).
struct TPngRows {
  std::unique_ptr<std::uint8_t[]> Bytes;
  std::size_t Size = 0;
};
TPngRows FilterPngRows(const TRaster& raster, TPngFilter filter);
void WritePngFile(base::TFile& out, const TRaster& raster, const std::uint8_t* zlibStream,
                  std::size_t size);

}  // namespace image
