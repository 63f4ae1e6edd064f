#pragma once

// The encoder's exact fit: a colour block whose pixels all lie in one palette of this tool's
// decoder is given that palette, before any least-squares fit is tried. libsquish chooses
// endpoints for its own decoder, whose widening and thirds round otherwise, so a colour this tool
// can show exactly may come back a level off from it. Private to image/ and its tests.

#include <array>
#include <cstdint>

#include "image/dxt.h"

namespace image {

// Reads the block's pixels where `mask` has their bit (bit 4 * row + column). Where there are
// endpoints whose palette, as PaletteOf builds it, holds each of those pixels' B, G and R exactly,
// writes a colour block of such endpoints and each pixel's index into out[0..7] and returns true;
// else returns false and leaves `out` alone. With `dxt1`, pixels of alpha below 128 take index 3
// of the three-colour mode (transparent) and the others must lie among its first three entries,
// or in a four-colour palette where none is transparent; without, the four-colour palette of
// DXT5's colours, whatever the endpoints' order. A block with no opaque pixel (DXT1) returns
// false. Pixels outside the mask take index 0. A flat block of a code's colour takes that code
// as both endpoints.
bool FitExactly(const std::array<TColor, 16>& pixels, int mask, bool dxt1, std::uint8_t* out);

}  // namespace image
