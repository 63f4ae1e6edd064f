#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/encode.h"
#include "image/mip_chain.h"
#include "image/raster.h"

// Making a texture's mip levels anew from a picture, as the import does for a texture with a chain.
namespace image {

// The next level below `level`: max(1, W/2) x max(1, H/2) pixels, each the alpha-weighted mean of
// the pixels of `level` it covers, in the values as they are (linear filtering: the blocks carry no
// sRGB flag, and a normal map or a mask must not be filtered as colour). A pixel's colour counts by
// its alpha, so the colours of transparent pixels do not bleed into visible ones. Sides that halve
// evenly (or are 1) take the 2x2 box of the level above, rounded to nearest, the colours averaged
// plainly where all four pixels are transparent; an odd side takes stb_image_resize's box filter,
// which weighs each pixel by the part of it an output pixel covers. `level` has no side of 0.
// EOutOfMemory.
TRaster NextMipLevel(const TRaster& level);

// The blocks of `levels` below the top one (levels[1] on, as ChainLevels gives them), in the layout
// of a payload: each level made from the one above it, the first from `top` (levels[0]'s size),
// and encoded as `options` say in the padded grid. `oldPayload`, when given, holds a payload of the
// same levels: a block whose old bytes decode to the new level's pixels keeps them (EncodeBlocks).
// With `oldTop` too (the picture the old top level exports today, of `top`'s size), a block whose
// pixels equal those of the same level made from `oldTop` keeps its old bytes as well: an edit
// changes the blocks of each level that it reaches, and the others stay as the cache had them,
// made by whichever tool made them. Raises what EncodeBlocks raises; EOutOfMemory.
std::vector<std::uint8_t> EncodeMipLevels(const TRaster& top, std::uint16_t format,
                                          const std::vector<TMipLevel>& levels,
                                          const TEncodeOptions& options,
                                          const std::uint8_t* oldPayload = nullptr,
                                          std::size_t oldSize = 0, const TRaster* oldTop = nullptr);

}  // namespace image
