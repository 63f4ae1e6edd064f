#pragma once

#include <cstddef>
#include <cstdint>

namespace image {

// One pixel in the byte order of a 32-bit TGA file.
struct TColor {
  std::uint8_t B = 0;
  std::uint8_t G = 0;
  std::uint8_t R = 0;
  std::uint8_t A = 0;
};
static_assert(sizeof(TColor) == 4, "raster rows are written as they are");

// Bytes of one 4x4 block of the format code: 8 for DXT1 (0x205), 16 for DXT5 (0x207); any other
// code raises Exception "Unsupported format(%x)".
std::size_t BlockBytesOf(std::uint16_t format);

// Decode one block: `block` points at its 8 (DXT1) or 16 (DXT5) bytes, `topLeft` at the pixel of
// its first row and column, and `rowStep` is the distance in pixels from one block row to the next
// (negative for a bottom-up raster). The 5:6:5 endpoints are widened to 8 bits a channel by
// shifting alone (0xFFFF gives 248/252/248). Nothing is allocated and nothing outside the 4x4
// pixels is written.
void DecodeDXT1Block(const std::uint8_t* block, TColor* topLeft, std::ptrdiff_t rowStep,
                     bool noAlpha);
void DecodeDXT5Block(const std::uint8_t* block, TColor* topLeft, std::ptrdiff_t rowStep,
                     bool noAlpha);

// DXT3 (BC2), which no texture holds but DDS files bring: DXT5's colour half (four colours
// always) and an explicit alpha of 4 bits a pixel, widened by repeating them (15 -> 255).
void DecodeDXT3Block(const std::uint8_t* block, TColor* topLeft, std::ptrdiff_t rowStep);

// A row decoder: `count` consecutive blocks of one block row, block j to topLeft + 4 * j, with
// rowStep and noAlpha as above.
using TRowDecoder = void (*)(const std::uint8_t* blocks, std::size_t count, TColor* topLeft,
                             std::ptrdiff_t rowStep, bool noAlpha);

// Decode one block row; the output is byte for byte that of the one-block decoders. These use
// SSSE3 where the processor has it and fall back to the portable versions below otherwise, or when
// MORVEXTEXTURE_PORTABLE_DECODERS is set to anything but "" or "0" (read once, on first use).
void DecodeDXT1Blocks(const std::uint8_t* blocks, std::size_t count, TColor* topLeft,
                      std::ptrdiff_t rowStep, bool noAlpha);
void DecodeDXT5Blocks(const std::uint8_t* blocks, std::size_t count, TColor* topLeft,
                      std::ptrdiff_t rowStep, bool noAlpha);

// The same, one block at a time on any processor: the reference the fast versions must match.
void DecodeDXT1BlocksPortable(const std::uint8_t* blocks, std::size_t count, TColor* topLeft,
                              std::ptrdiff_t rowStep, bool noAlpha);
void DecodeDXT5BlocksPortable(const std::uint8_t* blocks, std::size_t count, TColor* topLeft,
                              std::ptrdiff_t rowStep, bool noAlpha);

// Whether MORVEXTEXTURE_PORTABLE_DECODERS, with this value (null when unset), asks for the portable
// decoders: it does when set to anything but "" or "0".
bool AsksForPortableDecoders(const char* value);

// The row decoders DecodeDXT1Blocks and DecodeDXT5Blocks call, chosen once, on first use: the
// SSSE3 kernels where the processor can run them and the environment does not ask for the
// portable ones.
struct TRowDecoders {
  TRowDecoder DXT1;
  TRowDecoder DXT5;
};
const TRowDecoders& ChosenRowDecoders();

}  // namespace image
