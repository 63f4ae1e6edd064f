#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The tool's own block encoder (image::EncodeBlocks, normal quality) for the generators' pictures.
// Input is width*height*4 bytes in B, G, R, A order with row 0 at the top; width and height must
// be multiples of 4 from 4 to 65532. Output is the blocks in row-major order over the block grid.
// Throws std::invalid_argument on bad dimensions.
namespace tools {

// Texels with alpha below 128 become transparent (three-colour mode, index 3), the others opaque.
std::string EncodeDXT1(const std::vector<std::uint8_t>& bgra, int width, int height);

std::string EncodeDXT5(const std::vector<std::uint8_t>& bgra, int width, int height);

// The blocks of `format` (0x205 or 0x207) followed by a mip chain down to 1x1, as the tool's import
// makes one (image::EncodeMipLevels): the payload of a texture with a chain.
std::string EncodeWithMipChain(std::uint16_t format, const std::vector<std::uint8_t>& bgra,
                               int width, int height);

}  // namespace tools
