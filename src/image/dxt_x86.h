#pragma once

// The SSSE3 row decoders (dxt_x86.cpp): private to image/ and its tests.

#include "image/dxt.h"

// Only x86 builds have the SSSE3 kernels.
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

}  // namespace image
