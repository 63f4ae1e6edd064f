#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/file.h"
#include "image/formats.h"
#include "image/mip_chain.h"
#include "image/raster.h"

// Readers of the images a user brings back: PNG and TGA into pixels, DDS into its blocks as
// stored. They read bytes the caller has already got (the caller resolves and opens paths) and
// keep no state, so any number may run at once on different threads.
namespace image {

struct TImageSize {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
};

// Exception "Image is 64x32, texture is 64x64" unless the image has the texture's size.
void RequireImageSize(TImageSize image, std::uint16_t width, std::uint16_t height);

// The refusal of an image of another size than the one expected, which the import words its own
// way; its class name and report are those of Exception.
class EOtherSize : public base::Exception {
 public:
  using Exception::Exception;
};

// The check every reader below makes once it knows the image's size, before it takes pixel
// memory: the expected size when one is given (EOtherSize "Image is 64x32, texture is 64x64",
// with the expected size as given), then the 65535 x 65535 a raster holds (Exception "Image is
// WxH, larger than 65535x65535").
void RequireImageFits(TImageSize image, std::optional<TImageSize> expected);

// The blocks of a DDS file's top level, exactly as stored: ceil(Width/4) x ceil(Height/4) blocks in
// row order, the partly covered blocks of a side that is not a multiple of 4 included; then those
// of the mip levels read after it, each ceil(w/4) x ceil(h/4) blocks (at least one), as stored.
struct TDdsImage {
  std::uint16_t Format = 0;  // cache::FormatDXT1 or cache::FormatDXT5
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  std::size_t Levels = 1;  // the levels in Blocks, the top level counted
  std::vector<std::uint8_t> Blocks;
};

// Exception "DDS is DXT1, texture is DXT5" unless the formats agree.
void RequireDdsFormat(std::uint16_t ddsFormat, std::uint16_t textureFormat);

// The blocks of the whole-block grid, (Width/4) x (Height/4), the layout a texture's payload holds
// and the export decodes: the partly covered last column and row of `dds.Blocks` left out.
std::vector<std::uint8_t> WholeBlocksOf(const TDdsImage& dds);

// The blocks of `levels` below the top one (levels[1] on, ChainLevels of the file's format and
// size) as `dds` holds them, which has them all (dds.Levels >= levels.size()): the layout of a
// payload's levels, which is that of a DDS file's. EOutOfMemory.
std::vector<std::uint8_t> DdsLevelsOf(const TDdsImage& dds, const std::vector<TMipLevel>& levels);

// Every reader below: `expected`, when given, is checked (RequireImageSize) as soon as the header
// is read, before any pixel memory is taken. An image wider or higher than 65535 raises
// Exception "Image is WxH, larger than 65535x65535". EOutOfMemory when the pixels do not fit.

// Any PNG: every colour type and bit depth, tRNS, interlaced; 16-bit channels are scaled to 8
// bits (rounded), grey becomes R = G = B, a missing alpha is 255. Ancillary chunks are ignored.
// Raises Exception "PNG is corrupt: TEXT" with libpng's text (a bad signature, CRC or stream)
// and "PNG is truncated" when the bytes end before the IEND chunk.
TRaster ReadPng(const std::uint8_t* data, std::size_t size,
                std::optional<TImageSize> expected = std::nullopt);

// TGA types 2 and 10 (true-colour, uncompressed and RLE) of 15, 16, 24 or 32 bits a pixel and
// types 3 and 11 (greyscale) of 8 or 16 bits; rows bottom-up or top-down and left-to-right or
// right-to-left as the descriptor says. Without an alpha channel A is 255; a 32-bit pixel keeps
// its fourth byte whatever the descriptor's alpha-bit count says. Raises Exception
// "TGA is truncated", "TGA is corrupt: TEXT", "TGA type N is not supported" (colour-mapped and
// other types), "TGA with a colour map is not supported", "TGA of N bits a pixel is not
// supported".
TRaster ReadTga(const std::uint8_t* data, std::size_t size,
                std::optional<TImageSize> expected = std::nullopt);

// An image as read: pixels for PNG and TGA, blocks for DDS.
struct TImage {
  TImageFormat Format = TImageFormat::Png;
  std::optional<TRaster> Raster;  // PNG, TGA, and a DDS of pixels or of DXT3
  std::optional<TDdsImage> Dds;   // DDS of DXT1 or DXT5
  // A DDS whose blocks were decoded into Raster, as they cannot be taken as they are: its format
  // ("DXT3"); nullptr for any other image.
  const char* DecodedFrom = nullptr;
};

// DDS with FourCC "DXT1" or "DXT5" (or a DX10 header of BC1 or BC3): the top level's blocks, and
// those of the mip levels after it up to `levels` levels in all (as many as the file holds, when
// fewer; its mip count, 0 taken as 1); the levels past those are not read. A DDS of DXT3 (FourCC
// "DXT3", DX10 BC2) and of uncompressed pixels (the legacy RGB pixel format of 24 or 32 bits whose
// masks are whole bytes, alpha where DDPF_ALPHAPIXELS says so, else opaque; DX10 R8G8B8A8,
// B8G8R8A8 and B8G8R8X8, typeless, UNORM or sRGB, their values as they are) is decoded into pixels
// of its top level. Raises Exception "DDS is truncated" (also for a level read that the file cuts
// short), "DDS is corrupt: TEXT" (the signature, the header sizes, a side of 0), "DDS is NAME,
// which this tool cannot read" (any other format: "BC7", "BC5", "FourCC \"ABCD\"", "DXGI format
// 42", ...) and "DDS is not a single 2D picture" (cube map, volume, array).
TImage ReadDds(const std::uint8_t* data, std::size_t size,
               std::optional<TImageSize> expected = std::nullopt, std::size_t levels = 1);

// How many bytes from the start ReadDds reads of a file whose first `size` bytes are `data`
// (the header, 128 bytes or 148 with a DX10 header, at least): the header and the levels it takes.
// Raises what ReadDds raises of the header.
std::uint64_t DdsBytesToRead(const std::uint8_t* data, std::size_t size,
                             std::optional<TImageSize> expected, std::size_t levels);

// The reader of `format` over the bytes; `ddsLevels` as ReadDds takes `levels`.
TImage ReadImage(TImageFormat format, const std::uint8_t* data, std::size_t size,
                 std::optional<TImageSize> expected = std::nullopt, std::size_t ddsLevels = 1);

// The same over the rest of an open file, read from its current position to its end: EReadError
// when reading fails, EOutOfMemory.
TImage ReadImage(TImageFormat format, base::TFile& file,
                 std::optional<TImageSize> expected = std::nullopt, std::size_t ddsLevels = 1);

}  // namespace image
