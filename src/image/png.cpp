#include "image/png.h"

#include <libdeflate.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include "base/deflate_compressor.h"
#include "base/errors.h"

namespace image {
namespace {

constexpr std::size_t Channels = 4;  // RGBA, 8 bits each

// The longest IDAT chunk written: a zlib stream longer than this is split over several chunks,
// since a chunk's length field holds 31 bits at most.
constexpr std::size_t IdatChunkBytes = std::size_t{1} << 20;
static_assert(IdatChunkBytes <= 0x7FFFFFFF, "a PNG chunk holds at most 2^31 - 1 bytes");

// A chunk's frame: length and type before the data, the CRC of type and data after it.
constexpr std::size_t ChunkHeadBytes = 8;
constexpr std::size_t ChunkCrcBytes = 4;

constexpr std::array<std::uint8_t, 8> Signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// PNG numbers are big-endian.
void PutBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Fills the 8 bytes before a chunk's data and the 4 after it.
void FrameChunk(const char (&type)[5], const std::uint8_t* data, std::size_t size,
                std::uint8_t* head, std::uint8_t* crc) {
  PutBe32(head, static_cast<std::uint32_t>(size));
  std::memcpy(head + 4, type, 4);
  std::uint32_t sum = libdeflate_crc32(0, head + 4, 4);
  if (size > 0) sum = libdeflate_crc32(sum, data, size);  // a null pointer would restart the sum
  PutBe32(crc, sum);
}

std::unique_ptr<std::uint8_t[]> Buffer(std::size_t bytes) {
  base::RequireMemory(bytes);
  std::unique_ptr<std::uint8_t[]> buffer;
  base::SizeTo([&] { buffer.reset(new std::uint8_t[bytes]); });
  return buffer;
}

// The filters work on the raster's B,G,R,A bytes: every byte is predicted from the same channel
// of its neighbours, so filtering first and reordering the channels afterwards gives the bytes
// of filtering the R,G,B,A row. `up` is the row above (zeros above the top row); n is the row's
// byte count.
void FilterNone(const std::uint8_t* row, const std::uint8_t*, std::size_t n, std::uint8_t* out) {
  std::memcpy(out, row, n);
}

void FilterSub(const std::uint8_t* row, const std::uint8_t*, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < Channels; ++i) out[i] = row[i];
  for (std::size_t i = Channels; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>(row[i] - row[i - Channels]);
  }
}

void FilterUp(const std::uint8_t* row, const std::uint8_t* up, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] - up[i]);
}

void FilterAverage(const std::uint8_t* row, const std::uint8_t* up, std::size_t n,
                   std::uint8_t* out) {
  for (std::size_t i = 0; i < Channels; ++i) out[i] = static_cast<std::uint8_t>(row[i] - up[i] / 2);
  for (std::size_t i = Channels; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>(row[i] - (row[i - Channels] + up[i]) / 2);
  }
}

void FilterPaeth(const std::uint8_t* row, const std::uint8_t* up, std::size_t n,
                 std::uint8_t* out) {
  for (std::size_t i = 0; i < Channels; ++i) out[i] = static_cast<std::uint8_t>(row[i] - up[i]);
  for (std::size_t i = Channels; i < n; ++i) {
    const int a = row[i - Channels], b = up[i], c = up[i - Channels];
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int predicted = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    out[i] = static_cast<std::uint8_t>(row[i] - predicted);
  }
}

using TFilterFunction = void (*)(const std::uint8_t*, const std::uint8_t*, std::size_t,
                                 std::uint8_t*);

// In the order of the PNG filter type bytes 0 to 4.
constexpr TFilterFunction Filters[] = {FilterNone, FilterSub, FilterUp, FilterAverage, FilterPaeth};

// The usual heuristic: filtered bytes taken as signed, the smallest sum of magnitudes wins.
std::size_t SumOfMagnitudes(const std::uint8_t* bytes, std::size_t n) {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += bytes[i] < 128 ? bytes[i] : 256 - bytes[i];
  return sum;
}

// R,G,B,A from B,G,R,A, in place.
void SwapRedAndBlue(std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; i += Channels) {
    const std::uint8_t b = bytes[i];
    bytes[i] = bytes[i + 2];
    bytes[i + 2] = b;
  }
}

// The filtered image: per row its filter type byte, then the filtered R,G,B,A bytes.
void FilterRows(const TRaster& raster, TPngFilter filter, std::uint8_t* out) {
  const std::size_t rowBytes = std::size_t{raster.Width()} * Channels;
  std::unique_ptr<std::uint8_t[]> zeros = Buffer(rowBytes);
  std::memset(zeros.get(), 0, rowBytes);
  std::unique_ptr<std::uint8_t[]> trial;
  if (filter == TPngFilter::Adaptive) trial = Buffer(rowBytes);
  const auto* bottom = reinterpret_cast<const std::uint8_t*>(raster.BottomUp());
  for (std::size_t y = 0; y < raster.Height(); ++y) {
    // Rows lie bottom row first, so the row above the current one follows it in memory.
    const std::uint8_t* row = bottom + (raster.Height() - 1 - y) * rowBytes;
    const std::uint8_t* up = y == 0 ? zeros.get() : row + rowBytes;
    std::uint8_t* filtered = out + y * (rowBytes + 1) + 1;
    std::uint8_t type = 0;
    if (filter == TPngFilter::Adaptive) {
      std::size_t best = std::numeric_limits<std::size_t>::max();
      for (std::uint8_t t = 0; t < std::size(Filters); ++t) {
        Filters[t](row, up, rowBytes, trial.get());
        const std::size_t cost = SumOfMagnitudes(trial.get(), rowBytes);
        if (cost < best) {
          best = cost;
          type = t;
          std::memcpy(filtered, trial.get(), rowBytes);
        }
      }
    } else {
      type = static_cast<std::uint8_t>(filter);
      Filters[type](row, up, rowBytes, filtered);
    }
    filtered[-1] = type;
    SwapRedAndBlue(filtered, rowBytes);
  }
}

}  // namespace

void RequirePngSize(std::uint16_t width, std::uint16_t height) {
  if (width == 0 || height == 0) {
    throw base::Exception("PNG cannot hold an image of width or height 0");
  }
}

void WritePng(base::TFile& out, const TRaster& raster) { WritePng(out, raster, PngDefault); }

void WritePng(base::TFile& out, const TRaster& raster, const TPngEncoding& encoding) {
  RequirePngSize(raster.Width(), raster.Height());
  const std::uint64_t filteredSize =
      std::uint64_t{raster.Height()} * (std::uint64_t{raster.Width()} * Channels + 1);
  if (filteredSize > std::numeric_limits<std::size_t>::max() / 2) throw base::EOutOfMemory();

  std::unique_ptr<std::uint8_t[]> filtered = Buffer(filteredSize);
  FilterRows(raster, encoding.Filter, filtered.get());
  libdeflate_compressor* compressor = base::DeflateCompressor(encoding.Level);
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor, filteredSize);
  std::unique_ptr<std::uint8_t[]> stream = Buffer(bound);
  const std::size_t streamSize =
      libdeflate_zlib_compress(compressor, filtered.get(), filteredSize, stream.get(), bound);
  // libdeflate's own bound always has room; a 0 here is a fault that must not pass as a file.
  if (streamSize == 0) throw base::Exception("libdeflate could not compress the PNG rows");
  filtered.reset();

  // Signature, then IHDR: width, height, bit depth 8, colour type 6 (RGBA), compression,
  // filter method and interlacing all 0.
  std::array<std::uint8_t, 8 + ChunkHeadBytes + 13 + ChunkCrcBytes> head{};
  std::memcpy(head.data(), Signature.data(), Signature.size());
  std::uint8_t* ihdr = head.data() + 8 + ChunkHeadBytes;
  PutBe32(ihdr, raster.Width());
  PutBe32(ihdr + 4, raster.Height());
  ihdr[8] = 8;
  ihdr[9] = 6;
  FrameChunk("IHDR", ihdr, 13, head.data() + 8, ihdr + 13);

  const std::size_t chunkCount = (streamSize + IdatChunkBytes - 1) / IdatChunkBytes;
  std::vector<std::uint8_t> frames;  // per IDAT chunk its head, then its CRC
  std::vector<iovec> parts;
  base::SizeTo([&] {
    frames.resize(chunkCount * (ChunkHeadBytes + ChunkCrcBytes));
    parts.reserve(3 * chunkCount + 2);
  });
  parts.push_back({head.data(), head.size()});
  for (std::size_t k = 0; k < chunkCount; ++k) {
    std::uint8_t* data = stream.get() + k * IdatChunkBytes;
    const std::size_t size = std::min(IdatChunkBytes, streamSize - k * IdatChunkBytes);
    std::uint8_t* frame = &frames[k * (ChunkHeadBytes + ChunkCrcBytes)];
    FrameChunk("IDAT", data, size, frame, frame + ChunkHeadBytes);
    parts.push_back({frame, ChunkHeadBytes});
    parts.push_back({data, size});
    parts.push_back({frame + ChunkHeadBytes, ChunkCrcBytes});
  }
  std::array<std::uint8_t, ChunkHeadBytes + ChunkCrcBytes> iend{};
  FrameChunk("IEND", nullptr, 0, iend.data(), iend.data() + ChunkHeadBytes);
  parts.push_back({iend.data(), iend.size()});
  out.WriteExactly(parts.data(), static_cast<int>(parts.size()));
}

}  // namespace image
