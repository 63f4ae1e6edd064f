#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "image/raster.h"

// Encoding pictures into DXT1 and DXT5 blocks (with libsquish and stb_dxt) so that this tool's
// own decoder gives them back: the decoder widens 5 and 6 bits by shifting (31 -> 248, 63 -> 252)
// where libsquish and stb_dxt assume bit replication (31 -> 255), and the encoder maps its input
// onto their scale first and refits the indices to its own palette; a block whose colours one
// palette holds gets that palette, so that an exported picture encodes to the codes it came from.
namespace image {

// The colour fits of the blocks whose colours no palette of this tool's decoder holds exactly
// (those get that palette at every quality): libsquish's range fit; stb_dxt's fit refined on this
// tool's scale, with libsquish's cluster fit where its error stays large; libsquish's iterative
// cluster fit.
enum class TQuality { Fast, Normal, Best };

struct TQualityInfo {
  TQuality Quality;
  std::string_view Name;  // as --quality spells it
};

inline constexpr TQualityInfo Qualities[] = {
    {TQuality::Fast, "fast"},
    {TQuality::Normal, "normal"},
    {TQuality::Best, "best"},
};

// Which blocks make the picture.
enum class TBlockGrid {
  // (Width/4) x (Height/4) blocks: the layout of a texture's payload, which the export decodes; the
  // last Width % 4 columns and Height % 4 rows lie in no block and are not encoded.
  Whole,
  // ceil(Width/4) x ceil(Height/4) blocks, as a DDS file holds them: the blocks of a partly
  // covered last column or row are fitted to their covered pixels alone.
  Padded,
};

struct TEncodeOptions {
  TQuality Quality = TQuality::Normal;
  TBlockGrid Grid = TBlockGrid::Whole;
  unsigned Threads = 0;  // workers of the pool that share the block rows; 0 and 1: the caller
  // With old blocks in the Whole grid: the picture they decode to (this tool's decoder, alpha
  // kept, as the export decodes them), which the blocks are compared with instead of decoding
  // each old block again. It must be that decode; nullptr: the old blocks are decoded here.
  const TRaster* OldPicture = nullptr;
};

struct TEncodedBlocks {
  std::vector<std::uint8_t> Bytes;  // the blocks in row order
  std::size_t BlockCount = 0;
  std::size_t BlocksKept = 0;  // taken over unchanged from the old blocks
};

// Encodes the raster into blocks of `format` (cache::FormatDXT1 or cache::FormatDXT5; any other
// code raises Exception "Unsupported format(%x)"). DXT1 makes pixels whose alpha is below 128
// transparent and the others opaque. The output is the same for any number of threads.
// EOutOfMemory.
//
// With old blocks (`oldBytes` of them, in the same grid; blocks past their end count as missing):
// a block whose old bytes decode, by this tool's decoder, to the raster's pixels in that block
// keeps those bytes exactly, so a picture changed in one pixel changes one block. For DXT1 the
// comparison is the one the format allows: a pixel of alpha below 128 matches a transparent
// decoded pixel whatever its colour, any other matches an opaque one of its colour. The two
// halves of a DXT5 block decode apart: where only the colours or only the alphas changed, the
// other half keeps its old bytes (and is not counted in BlocksKept).
TEncodedBlocks EncodeBlocks(const TRaster& raster, std::uint16_t format,
                            const TEncodeOptions& options, const std::uint8_t* oldBlocks = nullptr,
                            std::size_t oldBytes = 0);

// Decodes blocks of `format` in `grid` into a width x height raster with this tool's decoder
// (alpha kept); pixels that lie in no block are 0. `blocks` must hold the grid's blocks.
TRaster DecodeBlocks(std::uint16_t format, std::uint16_t width, std::uint16_t height,
                     TBlockGrid grid, const std::uint8_t* blocks);

// The peak signal-to-noise ratio of `b` against `a` in dB over B, G, R and A alike: +infinity when
// the pictures are equal. Exception "Image is WxH, texture is WxH" when the sizes differ (`a` is
// the texture).
double Psnr(const TRaster& a, const TRaster& b);

}  // namespace image
