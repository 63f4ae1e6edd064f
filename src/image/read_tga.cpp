// stb_image decodes the pixels, built here with its TGA decoder alone. It takes whatever bytes it
// is given (a short file reads as zeros, a type or depth it does not know falls through to a
// failure without reason), so the header and the length of the pixel data are checked here first.

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_TGA
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 65535
#include <stb_image.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/errors.h"
#include "image/file_reader.h"
#include "image/read_image.h"

namespace image {
namespace {

constexpr std::size_t HeaderBytes = 18;
constexpr std::uint8_t DescriptorRightToLeft = 0x10;

struct TTgaLayout {
  std::size_t PixelBytes;  // bytes of one stored pixel
  bool Rle;
};

TTgaLayout LayoutOf(const std::uint8_t* header) {
  const std::uint8_t type = header[2];
  const std::uint8_t bits = header[16];
  const bool grey = type == 3 || type == 11;
  if (type != 2 && type != 3 && type != 10 && type != 11) {
    throw base::Exception("TGA type " + std::to_string(type) + " is not supported");
  }
  if (header[1] != 0) throw base::Exception("TGA with a colour map is not supported");
  const bool known =
      grey ? (bits == 8 || bits == 16) : (bits == 15 || bits == 16 || bits == 24 || bits == 32);
  if (!known) {
    throw base::Exception("TGA of " + std::to_string(bits) + " bits a pixel is not supported");
  }
  return {(bits + 7u) / 8u, type >= 8};
}

// How far the packets of RLE pixel data at `data` reach: the bytes of the packets that are
// whole, and the pixels they give (the last packet may run past the picture, and only the pixels
// the picture needs are read).
struct TRleReach {
  std::size_t Bytes = 0;
  std::uint64_t Pixels = 0;
};

TRleReach RleReach(const std::uint8_t* data, std::size_t size, std::size_t pixelBytes,
                   std::uint64_t pixels) {
  // Packets: a header byte, then one pixel repeated (bit 7 set) or (header & 127) + 1 pixels.
  TRleReach reach;
  while (reach.Pixels < pixels && reach.Bytes < size) {
    const std::uint8_t packet = data[reach.Bytes];
    const std::uint64_t count =
        std::min<std::uint64_t>((packet & 127u) + 1u, pixels - reach.Pixels);
    const std::uint64_t bytes = (packet & 128u) != 0 ? pixelBytes : count * pixelBytes;
    if (size - reach.Bytes - 1 < bytes) break;
    reach.Bytes += 1 + static_cast<std::size_t>(bytes);
    reach.Pixels += count;
  }
  return reach;
}

// The bytes the pixel data takes from `data` on, or SIZE_MAX when they run past the end.
std::size_t PixelDataBytes(const std::uint8_t* data, std::size_t size, const TTgaLayout& layout,
                           std::uint64_t pixels) {
  if (!layout.Rle) {
    const std::uint64_t bytes = pixels * layout.PixelBytes;
    return bytes <= size ? static_cast<std::size_t>(bytes) : SIZE_MAX;
  }
  const TRleReach reach = RleReach(data, size, layout.PixelBytes, pixels);
  return reach.Pixels == pixels ? reach.Bytes : SIZE_MAX;
}

struct TTgaHeader {
  TTgaLayout Layout;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  std::size_t PixelsAt = 0;  // after the header and the image ID
};

// The checks of the header, in the order ReadTga makes them.
TTgaHeader ReadHeader(const std::uint8_t* data, std::size_t size,
                      std::optional<TImageSize> expected) {
  if (size < HeaderBytes) throw base::Exception("TGA is truncated");
  TTgaHeader header{LayoutOf(data), base::GetLe16(data + 12), base::GetLe16(data + 14),
                    HeaderBytes + data[0]};
  RequireImageFits({header.Width, header.Height}, expected);
  return header;
}

// stb_image reads through these, so a file past INT_MAX bytes reads as well as a small one.
struct TTgaSource {
  const std::uint8_t* Data;
  std::size_t Size;
  std::size_t Position = 0;
};

int ReadSome(void* user, char* into, int count) {
  auto& source = *static_cast<TTgaSource*>(user);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)),
                                              source.Size - source.Position);
  std::memcpy(into, source.Data + source.Position, n);
  source.Position += n;
  return static_cast<int>(n);
}

void Skip(void* user, int count) {
  auto& source = *static_cast<TTgaSource*>(user);
  if (count < 0) {
    source.Position -= std::min<std::size_t>(source.Position, 0u - static_cast<unsigned>(count));
  } else {
    source.Position +=
        std::min<std::size_t>(static_cast<std::size_t>(count), source.Size - source.Position);
  }
}

int AtEnd(void* user) {
  const auto& source = *static_cast<TTgaSource*>(user);
  return source.Position >= source.Size;
}

struct TStbFree {
  void operator()(stbi_uc* p) const noexcept { stbi_image_free(p); }
};

}  // namespace

TTgaNeed TgaBytesToRead(const std::uint8_t* data, std::size_t size,
                        std::optional<TImageSize> expected) {
  if (size < HeaderBytes) return {false, HeaderBytes - size};
  const TTgaHeader header = ReadHeader(data, size, expected);
  const std::uint64_t pixels = std::uint64_t{header.Width} * header.Height;
  const std::size_t pixelBytes = header.Layout.PixelBytes;
  if (!header.Layout.Rle) {
    const std::uint64_t total = header.PixelsAt + pixels * pixelBytes;
    return total <= size ? TTgaNeed{true, total} : TTgaNeed{false, total - size};
  }
  if (size < header.PixelsAt) return {false, header.PixelsAt - size + pixels * (1 + pixelBytes)};
  const TRleReach reach =
      RleReach(data + header.PixelsAt, size - header.PixelsAt, pixelBytes, pixels);
  if (reach.Pixels == pixels) return {true, header.PixelsAt + reach.Bytes};
  // Each pixel still missing needs a packet header and its own bytes at most.
  const std::uint64_t most =
      header.PixelsAt + reach.Bytes + (pixels - reach.Pixels) * (1 + pixelBytes);
  return {false, std::max<std::uint64_t>(1, most - size)};
}

void CollectTga(TForwardReader& in, std::optional<TImageSize> expected) {
  // Pieces of at least this many bytes, so that a run of small packets costs few reads.
  constexpr std::uint64_t Piece = 1 << 16;
  for (;;) {
    const std::vector<std::uint8_t>& bytes = in.Bytes();
    const TTgaNeed need = TgaBytesToRead(bytes.data(), bytes.size(), expected);
    if (need.Complete) return;
    const std::uint64_t ask =
        bytes.size() < HeaderBytes
            ? need.Bytes
            : std::min(need.Bytes, std::max(Piece, std::uint64_t{bytes.size()}));
    if (in.Take(ask) < ask) return;  // the reader finds it short
  }
}

TRaster ReadTga(const std::uint8_t* data, std::size_t size, std::optional<TImageSize> expected) {
  const TTgaHeader header = ReadHeader(data, size, expected);
  const TTgaLayout& layout = header.Layout;
  const std::uint16_t width = header.Width;
  const std::uint16_t height = header.Height;
  const std::size_t pixelsAt = header.PixelsAt;
  if (size < pixelsAt || PixelDataBytes(data + pixelsAt, size - pixelsAt, layout,
                                        std::uint64_t{width} * height) == SIZE_MAX) {
    throw base::Exception("TGA is truncated");
  }
  TRaster raster(width, height, width, height);
  if (width == 0 || height == 0) return raster;  // stb_image refuses an empty picture

  TTgaSource source{data, size};
  const stbi_io_callbacks callbacks{ReadSome, Skip, AtEnd};
  int w = 0, h = 0, channels = 0;
  const std::unique_ptr<stbi_uc, TStbFree> rgba(
      stbi_load_from_callbacks(&callbacks, &source, &w, &h, &channels, 4));
  if (!rgba) {
    const char* reason = stbi_failure_reason();
    if (reason != nullptr && std::strcmp(reason, "outofmem") == 0) throw base::EOutOfMemory();
    throw base::Exception(std::string("TGA is corrupt: ") + (reason != nullptr ? reason : "?"));
  }
  if (w != width || h != height) throw base::Exception("TGA is corrupt: size changed");

  // stb_image gives rows top first, R, G, B, A, and has already honoured the top-down bit.
  const bool mirrored = (data[17] & DescriptorRightToLeft) != 0;
  for (std::size_t y = 0; y < height; ++y) {
    const stbi_uc* in = rgba.get() + 4 * y * width;
    TColor* out = raster.Row(y);
    for (std::size_t x = 0; x < width; ++x, in += 4) {
      out[mirrored ? width - 1 - x : x] = {in[2], in[1], in[0], in[3]};
    }
  }
  return raster;
}

}  // namespace image
