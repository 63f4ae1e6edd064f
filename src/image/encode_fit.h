#pragma once

// The encoder's colour fits of one block, after the exact fit (encode_exact.h) found no palette
// that holds its colours: libsquish's fits and the default's, each refitted to this tool's
// palette. Private to image/ and its tests.

#include <array>
#include <cstdint>

#include "image/dxt.h"

namespace image {

struct TBlockSource {
  std::array<TColor, 16> Pixels{};  // as the raster holds them
  int Mask = 0;                     // bit 4 * row + column: the pixel lies inside the raster
};

// Keeps the endpoints of the 8-byte colour block and gives each pixel the index whose colour in
// this tool's palette lies nearest (the block's own index where it is among the nearest), which
// can only lower the error of the decoded block. `transparent`: the pixels that keep index 3 of
// the three-colour mode (bit 2k for pixel k), none for DXT5; pixels outside the mask keep theirs.
void RefitIndices(std::uint8_t* colourBlock, const TBlockSource& block, bool dxt1,
                  std::uint32_t transparent);

// The sum of squared differences of B, G and R between the colour block's decode (this tool's
// palette) and the block's pixels in the mask, DXT1's transparent ones (alpha below 128) left out.
std::uint32_t ColourError(const std::uint8_t* colourBlock, const TBlockSource& block, bool dxt1);

// libsquish's colour fit `fit` (squish::kColourRangeFit, ...) of the block on libsquish's scale,
// refitted, into the 8-byte colour block: DXT1's (three-colour mode for transparent pixels), or
// DXT5's, which libsquish fits as DXT3's.
void SquishColours(const TBlockSource& block, bool dxt1, int fit, std::uint8_t* colourBlock);

// stb_dxt's high-quality fit of a whole, opaque block on libsquish's scale (stb_dxt also widens by
// bit replication), refitted: four-colour mode, or equal endpoints.
void StbColours(const TBlockSource& block, bool dxt1, std::uint8_t* colourBlock);

// Least-squares steps on this tool's scale: the endpoints that fit the block's pixels best for the
// indices the colour block holds, rounded to the nearest codes, each pixel's index refitted, taken
// while the error falls, at most `rounds` times. Leaves the best colour block and returns its
// ColourError. For whole, opaque blocks.
std::uint32_t RefineEndpoints(std::uint8_t* colourBlock, const TBlockSource& block, bool dxt1,
                              int rounds);

// Above this ColourError per opaque pixel (a mean square of 8 in each of B, G and R) the default
// also tries libsquish's cluster fit: the bench's edited pictures measured it
// (docs/PERFORMANCE.md).
constexpr std::uint32_t DefaultClusterBoundPerPixel = 3 * 8;

// The default quality's colour fit into the 8-byte colour block. A whole, opaque block: stb_dxt's
// fit, two least-squares steps at most, and where the error is still above the bound libsquish's
// cluster fit if it does better; any other block (partly covered, or DXT1 with transparent
// pixels): libsquish's cluster fit, as before.
void DefaultColours(const TBlockSource& block, bool dxt1, std::uint8_t* colourBlock);

}  // namespace image
