#include "image/png.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  std::uint32_t sum = crc32_gzip_refl(0, head + 4, 4);
  if (size > 0) sum = crc32_gzip_refl(sum, data, size);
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

// R,G,B,A from B,G,R,A: the first and third byte of every pixel change places. `from` may be
// `to`.
void SwapRedAndBlue(const std::uint8_t* from, std::size_t n, std::uint8_t* to) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i middle = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
  const __m128i low = _mm_set1_epi32(0xFF);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i third = _mm_and_si128(_mm_srli_epi32(v, 16), low);
    const __m128i first = _mm_slli_epi32(_mm_and_si128(v, low), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                     _mm_or_si128(_mm_and_si128(v, middle), _mm_or_si128(third, first)));
  }
#endif
  for (; i < n; i += Channels) {
    const std::uint8_t b = from[i];
    to[i] = from[i + 2];
    to[i + 1] = from[i + 1];
    to[i + 2] = b;
    to[i + 3] = from[i + 3];
  }
}

// PNG's row above the top row: zeros, never written. Not const, so that it lies in .bss: it
// takes no room in the program file, and its pages no memory until they are read.
constexpr std::size_t MaxRowBytes = std::size_t{0xFFFF} * Channels;
std::uint8_t ZeroRow[MaxRowBytes];

// Rows [first, end) of the filtered image, counted from the top, into `out`: per row its filter
// type byte, then the filtered R,G,B,A bytes. `trial` holds a row, for the adaptive filter only.
void FilterRows(const TRaster& raster, TPngFilter filter, std::size_t first, std::size_t end,
                std::uint8_t* out, std::uint8_t* trial) {
  const std::size_t rowBytes = std::size_t{raster.Width()} * Channels;
  const auto* bottom = reinterpret_cast<const std::uint8_t*>(raster.BottomUp());
  for (std::size_t y = first; y < end; ++y) {
    // Rows lie bottom row first, so the row above the current one follows it in memory.
    const std::uint8_t* row = bottom + (raster.Height() - 1 - y) * rowBytes;
    const std::uint8_t* up = y == 0 ? ZeroRow : row + rowBytes;
    std::uint8_t* filtered = out + (y - first) * (rowBytes + 1) + 1;
    std::uint8_t type = 0;
    if (filter == TPngFilter::Adaptive) {
      std::size_t best = std::numeric_limits<std::size_t>::max();
      for (std::uint8_t t = 0; t < std::size(Filters); ++t) {
        Filters[t](row, up, rowBytes, trial);
        const std::size_t cost = SumOfMagnitudes(trial, rowBytes);
        if (cost < best) {
          best = cost;
          type = t;
          std::memcpy(filtered, trial, rowBytes);
        }
      }
    } else if (filter != TPngFilter::None) {
      type = static_cast<std::uint8_t>(filter);
      Filters[type](row, up, rowBytes, filtered);
    }
    filtered[-1] = type;
    // Unfiltered rows are copied and reordered in one pass.
    SwapRedAndBlue(filter == TPngFilter::None ? row : filtered, rowBytes, filtered);
  }
}

std::unique_ptr<std::uint8_t[]> TrialRow(const TRaster& raster, TPngFilter filter) {
  if (filter != TPngFilter::Adaptive) return nullptr;
  return Buffer(std::size_t{raster.Width()} * Channels);
}

// The rows reach the compressor a strip at a time, filtered into a buffer that stays in the
// cache for the compressor to read: a filtered copy of the whole picture would go out to memory
// and come back. A strip holds whole rows, at least one of the widest.
constexpr std::size_t StripBytes = 256 << 10;
static_assert(StripBytes >= MaxRowBytes + 1, "a strip holds a row of any width");

// ISA-L's stream state (80 KiB), its work buffer for levels 1 to 3 (the size it suggests for
// level 3, the largest) and the strip: kept per thread for the next picture, and off the small
// stacks of the batch's workers.
struct TIsalWork {
  isal_zstream Stream;
  std::uint8_t LevelBuffer[ISAL_DEF_LVL3_DEFAULT];
  std::uint8_t Strip[StripBytes];
};

TIsalWork& IsalWork() {
  thread_local std::unique_ptr<TIsalWork> work;
  if (!work) {
    base::RequireMemory(sizeof(TIsalWork));
    base::SizeTo([&] { work.reset(new TIsalWork); });
  }
  return *work;
}

// The output buffer of a zlib stream: its first Size bytes are written.
struct TZlibStream {
  std::unique_ptr<std::uint8_t[]> Bytes;
  std::size_t Size = 0;
  std::size_t Capacity = 0;
};

// Points ISA-L's output at the free room of the stream, which first grows by half when it is
// full or `grow` asks for more. The room is handed over 1 GiB at most at a time, as its size is a
// 32-bit field.
void NextRoom(isal_zstream& z, TZlibStream& stream, bool grow) {
  stream.Size = static_cast<std::size_t>(z.next_out - stream.Bytes.get());
  if (grow || stream.Size == stream.Capacity) {
    const std::size_t capacity = stream.Capacity + stream.Capacity / 2;
    std::unique_ptr<std::uint8_t[]> bytes = Buffer(capacity);
    std::memcpy(bytes.get(), stream.Bytes.get(), stream.Size);
    stream.Bytes = std::move(bytes);
    stream.Capacity = capacity;
  }
  z.next_out = stream.Bytes.get() + stream.Size;
  z.avail_out = static_cast<std::uint32_t>(
      std::min<std::size_t>(stream.Capacity - stream.Size, std::size_t{1} << 30));
}

[[noreturn]] void IsalFailed(int level, int status) {
  throw base::Exception("ISA-L cannot compress the PNG rows at level " + std::to_string(level) +
                        " (error " + std::to_string(status) + ")");
}

// The filtered rows as one zlib stream, by ISA-L's streaming compressor.
TZlibStream Deflate(const TRaster& raster, const TPngEncoding& encoding) {
  const std::size_t rowBytes = std::size_t{raster.Width()} * Channels + 1;
  const std::size_t stripRows = StripBytes / rowBytes;
  const std::size_t height = raster.Height();
  // Room for what levels 1 to 3 make of noise with a wide margin (they add 0.06 % to it); level
  // 0 codes with a fixed table, adds up to a third to noise, and grows the room then.
  const std::uint64_t rowsBytes = std::uint64_t{rowBytes} * height;
  const std::uint64_t room = rowsBytes + rowsBytes / 64 + (64 << 10);
  if (room > std::numeric_limits<std::size_t>::max() / 2) throw base::EOutOfMemory();
  TZlibStream stream;
  stream.Capacity = static_cast<std::size_t>(room);
  stream.Bytes = Buffer(stream.Capacity);
  std::unique_ptr<std::uint8_t[]> trial = TrialRow(raster, encoding.Filter);
  TIsalWork& work = IsalWork();
  isal_zstream& z = work.Stream;
  isal_deflate_init(&z);
  z.level = static_cast<std::uint32_t>(encoding.Level);
  z.level_buf = work.LevelBuffer;
  z.level_buf_size = sizeof(work.LevelBuffer);
  z.gzip_flag = IGZIP_ZLIB;
  z.next_out = stream.Bytes.get();
  z.avail_out = 0;
  for (std::size_t y = 0; y < height; y += stripRows) {
    const std::size_t end = std::min(y + stripRows, height);
    FilterRows(raster, encoding.Filter, y, end, work.Strip, trial.get());
    z.next_in = work.Strip;
    z.avail_in = static_cast<std::uint32_t>((end - y) * rowBytes);
    z.end_of_stream = end == height ? 1 : 0;
    // Until ISA-L has taken the whole strip, and after the last one has written all it holds.
    bool stalled = false;
    while (z.avail_in > 0 || (z.end_of_stream && z.internal_state.state != ZSTATE_END)) {
      if (z.avail_out == 0) NextRoom(z, stream, false);
      const std::uint32_t inBefore = z.avail_in, outBefore = z.avail_out;
      const int status = isal_deflate(&z);
      if (status != COMP_OK) IsalFailed(encoding.Level, status);  // a level outside 0 to 3
      // A call that neither takes nor writes a byte wants more room than is left; one that does
      // neither with fresh room would loop for ever.
      if (z.avail_in == inBefore && z.avail_out == outBefore) {
        if (stalled) IsalFailed(encoding.Level, status);
        stalled = true;
        NextRoom(z, stream, true);
      } else {
        stalled = false;
      }
    }
  }
  stream.Size = static_cast<std::size_t>(z.next_out - stream.Bytes.get());
  return stream;
}

}  // namespace

void RequirePngSize(std::uint16_t width, std::uint16_t height) {
  if (width == 0 || height == 0) {
    throw base::Exception("PNG cannot hold an image of width or height 0");
  }
}

TPngRows FilterPngRows(const TRaster& raster, TPngFilter filter) {
  const std::uint64_t size =
      std::uint64_t{raster.Height()} * (std::uint64_t{raster.Width()} * Channels + 1);
  if (size > std::numeric_limits<std::size_t>::max() / 2) throw base::EOutOfMemory();
  TPngRows rows{Buffer(size), size};
  FilterRows(raster, filter, 0, raster.Height(), rows.Bytes.get(), TrialRow(raster, filter).get());
  return rows;
}

void WritePngFile(base::TFile& out, const TRaster& raster, const std::uint8_t* zlibStream,
                  std::size_t streamSize) {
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
    const std::uint8_t* data = zlibStream + k * IdatChunkBytes;
    const std::size_t size = std::min(IdatChunkBytes, streamSize - k * IdatChunkBytes);
    std::uint8_t* frame = &frames[k * (ChunkHeadBytes + ChunkCrcBytes)];
    FrameChunk("IDAT", data, size, frame, frame + ChunkHeadBytes);
    parts.push_back({frame, ChunkHeadBytes});
    parts.push_back({const_cast<std::uint8_t*>(data), size});
    parts.push_back({frame + ChunkHeadBytes, ChunkCrcBytes});
  }
  std::array<std::uint8_t, ChunkHeadBytes + ChunkCrcBytes> iend{};
  FrameChunk("IEND", nullptr, 0, iend.data(), iend.data() + ChunkHeadBytes);
  parts.push_back({iend.data(), iend.size()});
  out.WriteExactly(parts.data(), static_cast<int>(parts.size()));
}

void WritePng(base::TFile& out, const TRaster& raster) { WritePng(out, raster, PngDefault); }

void WritePng(base::TFile& out, const TRaster& raster, const TPngEncoding& encoding) {
  RequirePngSize(raster.Width(), raster.Height());
  const TZlibStream stream = Deflate(raster, encoding);
  WritePngFile(out, raster, stream.Bytes.get(), stream.Size);
}

}  // namespace image
