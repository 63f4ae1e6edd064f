#pragma once

// The SSSE3 row decoders and the choice between them and the portable ones: private to image/ and
// its tests.

#include "image/dxt.h"

// Only x86 builds have the SSSE3 kernels (dxt_x86.cpp).
#if defined(__x86_64__) || defined(__i386__)
#define MORVEX_SSSE3_KERNELS 1
#else
#define MORVEX_SSSE3_KERNELS 0
#endif

namespace image {

#if MORVEX_SSSE3_KERNELS
// Built for SSSE3 whatever the compiler flags: call them only where CanRunSsse3().
void DecodeDXT1BlocksSsse3(const std::uint8_t* blocks, std::size_t count, TColor* topLeft,
                           std::ptrdiff_t rowStep, bool noAlpha);
void DecodeDXT5BlocksSsse3(const std::uint8_t* blocks, std::size_t count, TColor* topLeft,
                           std::ptrdiff_t rowStep, bool noAlpha);
#endif

// Whether this build has the kernels and this processor can run them; asked once.
bool CanRunSsse3();

// Whether MORVEXTEXTURE_PORTABLE_DECODERS, with this value (null when unset), asks for the portable
// decoders: it does when set to anything but "" or "0".
bool AsksForPortableDecoders(const char* value);

// The row decoders DecodeDXT1Blocks and DecodeDXT5Blocks call, chosen once, on first use: the
// kernels where CanRunSsse3() and the environment does not ask for the portable ones.
struct TRowDecoders {
  TRowDecoder DXT1;
  TRowDecoder DXT5;
};
const TRowDecoders& ChosenRowDecoders();

}  // namespace image
