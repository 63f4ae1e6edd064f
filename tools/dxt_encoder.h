#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The tool's own block encoder (image::EncodeBlocks, normal quality) for the generators' pictures.
// Input is width*height*4 bytes in B, G, R, A order with row 0 at the top; width and height must
// be multiples of 4 from 4 to 65532. Output is the blocks in row-major order over the block grid,
// the same for any number of `threads` that share the block rows (0 and 1: the caller's alone).
// Throws std::invalid_argument on bad dimensions.
namespace tools {

// Texels with alpha below 128 become transparent (three-colour mode, index 3), the others opaque.
std::string EncodeDXT1(const std::vector<std::uint8_t>& bgra, int width, int height,
                       unsigned threads = 0);

std::string EncodeDXT5(const std::vector<std::uint8_t>& bgra, int width, int height,
                       unsigned threads = 0);

// Where a mip chain ends: at 1x1, or at the last level whose sides are both 4 or more, as some
// engines keep it.
enum class TChainEnd { OnePixel, FourPixels };

// The blocks of `format` (0x205 or 0x207) followed by a mip chain down to `end`, as the tool's
// import makes one (image::EncodeMipLevels): the payload of a texture with a chain.
std::string EncodeWithMipChain(std::uint16_t format, const std::vector<std::uint8_t>& bgra,
                               int width, int height, TChainEnd end = TChainEnd::OnePixel,
                               unsigned threads = 0);

}  // namespace tools
