#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A plain block encoder, good enough for procedural sample images. Input is width*height*4
// bytes in B, G, R, A order with row 0 at the top; width and height must be multiples of 4.
// Output is the blocks in row-major order over the block grid. Throws std::invalid_argument on
// bad dimensions.
namespace tools {

// Opaque blocks use four-colour mode; a block holding texels with alpha < 128 uses three-colour
// mode with index 3 for those texels.
std::string EncodeDXT1(const std::vector<std::uint8_t>& bgra, int width, int height);

// Alpha uses the eight-entry table (a0 > a1); colour always uses four-colour mode.
std::string EncodeDXT5(const std::vector<std::uint8_t>& bgra, int width, int height);

}  // namespace tools
