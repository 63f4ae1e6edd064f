#pragma once

#include <cstdint>

#include "base/file.h"
#include "image/mip_chain.h"

namespace image {

// Exception "DDS cannot hold an image of width or height 0" when either is 0: readers refuse
// such a file. Callers ask before they touch the output.
void RequireDdsSize(std::uint16_t width, std::uint16_t height);

// Writes the blocks as a DDS file without decoding them: the 128-byte header (FourCC "DXT1" for
// format 0x205, "DXT5" for 0x207, no DX10 extension), then ceil(width/4) x ceil(height/4) blocks
// in row order. `blocks` holds the (width/4) x (height/4) blocks of the grid (the caller has
// checked); where a side is not a multiple of 4, the last column or row is made of blocks that
// decode to transparent black, as the pixels outside the grid are. With a chain, its levels follow
// the top level's blocks in `blocks` (the caller has checked that they are there) and go out as
// they are after the top level, the header counting them (DDSD_MIPMAPCOUNT, the mip count,
// DDSCAPS_COMPLEX | DDSCAPS_MIPMAP); without one, the file has one level.
// Raises Exception "Unsupported format(...)" for any other format before writing, EOutOfMemory
// and EWriteError.
void WriteDds(base::TFile& out, std::uint16_t format, std::uint16_t width, std::uint16_t height,
              const std::uint8_t* blocks, const TMipChain& chain = {});

}  // namespace image
