#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"
#include "image/file_reader.h"
#include "image/read_image.h"

// The PNG files this tool writes, and most that editors write, are 8-bit RGB or RGBA without
// interlace: those are read here with libdeflate, which inflates them several times as fast as
// libpng's zlib. Every other file, and any file in which something is amiss (a CRC, the stream,
// an unknown critical chunk, a tRNS), goes to libpng, so that the pixels and every message are
// libpng's; the two give the same pixels where both read (a test holds them to it).
//
// libpng reports errors by longjmp. The jumps land in ReadInfo, PrepareRows and ReadRows, whose
// frames, like the callbacks jumped over, hold nothing with a destructor; everything that owns
// memory (the libpng structures, the raster, the row table) lives in ReadPng, outside every jump.
namespace image {
namespace {

struct TPngSource {
  const std::uint8_t* Data;
  std::size_t Size;
  std::size_t Position = 0;
  bool Truncated = false;
  bool OutOfMemory = false;
  char Message[160] = {};  // libpng's text of the first error
};

TPngSource& SourceOf(png_structp png) { return *static_cast<TPngSource*>(png_get_error_ptr(png)); }

void OnError(png_structp png, png_const_charp message) {
  TPngSource& source = SourceOf(png);
  if (source.Message[0] == '\0' && message != nullptr) {
    std::strncpy(source.Message, message, sizeof source.Message - 1);
  }
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}  // warnings of a readable file change nothing

void ReadBytes(png_structp png, png_bytep into, png_size_t count) {
  TPngSource& source = *static_cast<TPngSource*>(png_get_io_ptr(png));
  if (source.Size - source.Position < count) {
    source.Truncated = true;
    png_error(png, "truncated");
  }
  std::memcpy(into, source.Data + source.Position, count);
  source.Position += count;
}

png_voidp Allocate(png_structp png, png_alloc_size_t bytes) {
  void* p = std::malloc(bytes);
  if (p == nullptr) static_cast<TPngSource*>(png_get_mem_ptr(png))->OutOfMemory = true;
  return p;
}

void Free(png_structp, png_voidp p) { std::free(p); }

struct TPngReader {
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  ~TPngReader() { png_destroy_read_struct(&Png, &Info, nullptr); }
};

struct TPngHeader {
  png_uint_32 Width = 0;
  png_uint_32 Height = 0;
  png_size_t RowBytes = 0;
};

// Reads up to the first image data: the size is known, nothing of its size is allocated yet.
bool ReadInfo(png_structp png, png_infop info, TPngHeader& header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  header.Width = png_get_image_width(png, info);
  header.Height = png_get_image_height(png, info);
  return true;
}

// Sets the transforms that give 8-bit B, G, R, A.
bool PrepareRows(png_structp png, png_infop info, TPngHeader& header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_expand(png);    // palette to RGB, grey below 8 bits to 8, tRNS to an alpha channel
  png_set_scale_16(png);  // 16 bits to 8, rounded
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);  // 0xFFFF: opaque at either depth
  png_set_bgr(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  header.RowBytes = png_get_rowbytes(png, info);
  return true;
}

bool ReadRows(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, info);  // the chunks up to IEND: a file cut after the pixels is truncated too
  return true;
}

[[noreturn]] void RaiseFor(const TPngSource& source) {
  if (source.OutOfMemory) throw base::EOutOfMemory();
  if (source.Truncated) throw base::Exception("PNG is truncated");
  throw base::Exception(std::string("PNG is corrupt: ") + source.Message);
}

constexpr std::uint8_t Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

bool IsChunk(const std::uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

struct TFreeDecompressor {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

// One decompressor per thread, kept for the next image.
libdeflate_decompressor* Decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, TFreeDecompressor> decompressor;
  if (!decompressor) decompressor.reset(libdeflate_alloc_decompressor());
  return decompressor.get();
}

std::uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Undoes the filter of one row of `bytes` samples, `step` bytes a pixel, over the row above it
// (`previous`, all zero for the first). False for a filter type PNG does not have.
bool Unfilter(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* previous,
              std::size_t bytes, std::size_t step) {
  switch (filter) {
    case 0:
      return true;
    case 1:
      for (std::size_t i = step; i < bytes; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + row[i - step]);
      return true;
    case 2:
      for (std::size_t i = 0; i < bytes; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + previous[i]);
      return true;
    case 3:
      for (std::size_t i = 0; i < bytes; ++i) {
        const int left = i >= step ? row[i - step] : 0;
        row[i] = static_cast<std::uint8_t>(row[i] + ((left + previous[i]) >> 1));
      }
      return true;
    case 4:
      for (std::size_t i = 0; i < bytes; ++i) {
        const int left = i >= step ? row[i - step] : 0;
        const int upLeft = i >= step ? previous[i - step] : 0;
        row[i] = static_cast<std::uint8_t>(row[i] + Paeth(left, previous[i], upLeft));
      }
      return true;
    default:
      return false;
  }
}

// A plain PNG as its chunks describe it: the size, 3 (RGB) or 4 (RGBA) channels, and the data of
// its IDAT chunks in order.
struct TPlainPng {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::size_t Channels = 0;
  std::vector<std::pair<const std::uint8_t*, std::size_t>> Idat;

  std::size_t RowBytes() const { return std::size_t{Width} * Channels; }
  std::size_t FilteredBytes() const { return (RowBytes() + 1) * Height; }  // a filter byte a row
};

// Whether the IHDR chunk's `length` bytes at `body` are those of a plain PNG: 8 bits, RGB (2) or
// RGBA (6), deflate, the standard filters, no interlace, sides of 1 to 2^31 - 1.
bool ReadPlainHeader(const std::uint8_t* body, std::uint32_t length, TPlainPng& png) {
  if (length != 13 || body[8] != 8 || (body[9] != 2 && body[9] != 6) || body[10] != 0 ||
      body[11] != 0 || body[12] != 0) {
    return false;
  }
  png.Width = Be32(body);
  png.Height = Be32(body + 4);
  png.Channels = body[9] == 6 ? 4 : 3;
  return png.Width != 0 && png.Height != 0 && png.Width <= 0x7FFFFFFFu && png.Height <= 0x7FFFFFFFu;
}

// The chunks from the signature to IEND, each whole with its CRC right: nothing when the file is
// not a plain PNG, the IDAT chunks are not one run, or a chunk could change the pixels (tRNS, a
// PLTE after the data, an unknown critical chunk).
std::optional<TPlainPng> ScanPlainPng(const std::uint8_t* data, std::size_t size) {
  if (size < 8 + 25 || std::memcmp(data, Signature, 8) != 0) return std::nullopt;
  TPlainPng png;
  bool ended = false, idatDone = false;
  for (std::size_t at = 8; !ended;) {
    if (size - at < 12) return std::nullopt;
    const std::uint32_t length = Be32(data + at);
    const std::uint8_t* type = data + at + 4;
    if (length > 0x7FFFFFFFu || size - at - 12 < length) return std::nullopt;
    const std::uint8_t* body = type + 4;
    if (libdeflate_crc32(0, type, 4 + std::size_t{length}) != Be32(body + length)) {
      return std::nullopt;
    }
    const bool first = at == 8;
    at += 12 + std::size_t{length};
    if (first != IsChunk(type, "IHDR")) return std::nullopt;
    if (first) {
      if (!ReadPlainHeader(body, length, png)) return std::nullopt;
    } else if (IsChunk(type, "IDAT")) {
      if (idatDone) return std::nullopt;  // not one run of IDAT chunks
      base::SizeTo([&] { png.Idat.emplace_back(body, length); });
    } else if (IsChunk(type, "IEND")) {
      ended = true;
    } else {
      if (!png.Idat.empty()) idatDone = true;
      // A suggested palette and ancillary chunks change nothing; tRNS would, and so would any
      // critical chunk unknown here.
      if (IsChunk(type, "tRNS") || (IsChunk(type, "PLTE") && !png.Idat.empty())) {
        return std::nullopt;
      }
      if ((type[0] & 0x20) == 0 && !IsChunk(type, "PLTE")) return std::nullopt;
    }
  }
  if (png.Idat.empty()) return std::nullopt;
  return png;
}

// The filtered rows the IDAT data inflate to: null unless the stream holds exactly those bytes,
// ends there and has its Adler-32 right. EOutOfMemory.
std::unique_ptr<std::uint8_t[]> InflatePlainRows(const TPlainPng& png) {
  std::vector<std::uint8_t> joined;
  const std::uint8_t* stream = png.Idat[0].first;
  std::size_t streamSize = png.Idat[0].second;
  if (png.Idat.size() > 1) {
    std::size_t total = 0;
    for (const auto& part : png.Idat) total += part.second;
    base::RequireMemory(total);
    base::SizeTo([&] { joined.reserve(total); });
    for (const auto& part : png.Idat) {
      joined.insert(joined.end(), part.first, part.first + part.second);
    }
    stream = joined.data();
    streamSize = joined.size();
  }
  const std::size_t filtered = png.FilteredBytes();
  base::RequireMemory(filtered);
  std::unique_ptr<std::uint8_t[]> rows(new (std::nothrow) std::uint8_t[filtered]);
  if (!rows) throw base::EOutOfMemory();
  libdeflate_decompressor* decompressor = Decompressor();
  if (decompressor == nullptr) throw base::EOutOfMemory();
  std::size_t consumed = 0;
  if (libdeflate_zlib_decompress_ex(decompressor, stream, streamSize, rows.get(), filtered,
                                    &consumed, nullptr) != LIBDEFLATE_SUCCESS ||
      consumed != streamSize) {
    return nullptr;
  }
  return rows;
}

// The pixels of the filtered `rows`, unfiltered in place: nothing for a filter type PNG does not
// have. EOutOfMemory.
std::optional<TRaster> UnfilterPlainRows(const TPlainPng& png, std::uint8_t* rows) {
  const std::size_t rowBytes = png.RowBytes();
  TRaster raster(static_cast<std::uint16_t>(png.Width), static_cast<std::uint16_t>(png.Height),
                 png.Width, png.Height);
  std::vector<std::uint8_t> zeros;
  base::SizeTo([&] { zeros.assign(rowBytes, 0); });
  const std::uint8_t* previous = zeros.data();
  for (std::size_t y = 0; y < png.Height; ++y) {
    std::uint8_t* row = rows + y * (rowBytes + 1);
    if (!Unfilter(row[0], row + 1, previous, rowBytes, png.Channels)) return std::nullopt;
    previous = row + 1;
    TColor* out = raster.Row(y);
    const std::uint8_t* in = row + 1;
    if (png.Channels == 4) {
      for (std::size_t x = 0; x < png.Width; ++x, in += 4) out[x] = {in[2], in[1], in[0], in[3]};
    } else {
      for (std::size_t x = 0; x < png.Width; ++x, in += 3) out[x] = {in[2], in[1], in[0], 255};
    }
  }
  return raster;
}

// The quick way for 8-bit RGB and RGBA without interlace; nothing when the file is not of that
// kind or anything in it is amiss, and libpng is to read it. Raises what RequireImageFits raises
// and EOutOfMemory.
std::optional<TRaster> ReadPlainPng(const std::uint8_t* data, std::size_t size,
                                    std::optional<TImageSize> expected) {
  const std::optional<TPlainPng> png = ScanPlainPng(data, size);
  if (!png) return std::nullopt;
  RequireImageFits({png->Width, png->Height}, expected);
  const std::unique_ptr<std::uint8_t[]> rows = InflatePlainRows(*png);
  if (!rows) return std::nullopt;
  return UnfilterPlainRows(*png, rows.get());
}

// The bytes of the filtered rows of a picture as IHDR describes it: a filter byte and the packed
// samples of each row; Adam7 at most doubles that (every pass a filter byte a row, and the last
// byte of a row partly filled).
std::uint64_t FilteredBytesOf(const std::uint8_t* ihdr) {
  const std::uint64_t width = Be32(ihdr), height = Be32(ihdr + 4);
  const unsigned depth = ihdr[8], type = ihdr[9];
  const unsigned channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
  const std::uint64_t rowBytes = (width * channels * depth + 7) / 8;
  return height * (rowBytes + 1) * (ihdr[12] != 0 ? 2 : 1);
}

}  // namespace

void CollectPng(TForwardReader& in, std::optional<TImageSize> expected) {
  std::vector<std::uint8_t>& bytes = in.Bytes();
  if (in.Take(8) < 8) return;  // the reader finds it short
  std::uint64_t idatLimit = 0, idat = 0;
  for (bool first = true;; first = false) {
    const std::size_t at = bytes.size();
    if (in.Take(8) < 8) return;
    const std::uint32_t length = Be32(bytes.data() + at);
    const std::uint8_t* type = bytes.data() + at + 4;
    const bool ancillary = (type[0] & 0x20) != 0;
    if (length > 0x7FFFFFFFu) return;  // libpng refuses the length
    // Without IHDR first libpng refuses the file before it reads the chunk's data.
    if (first && (!IsChunk(type, "IHDR") || length != 13)) return;
    if (ancillary && !IsChunk(type, "tRNS")) {
      // No ancillary chunk but tRNS changes a pixel, and libpng would only warn of its CRC: it is
      // passed over, header and all.
      bytes.resize(at);
      in.Skip(std::uint64_t{length} + 4);
      continue;
    }
    const bool isIdat = IsChunk(type, "IDAT"), isEnd = IsChunk(type, "IEND");
    if (isIdat) {
      idat += length;
      if (idat > idatLimit) {
        throw base::Exception("PNG is corrupt: more image data than the picture can need");
      }
    } else if (!first && length > (1u << 20)) {
      // PLTE and tRNS hold 768 and 256 bytes at most; a larger critical chunk is read no further.
      throw base::Exception("PNG is corrupt: " + std::string(type, type + 4) + " chunk too large");
    }
    if (in.Take(std::uint64_t{length} + 4) < std::uint64_t{length} + 4) return;
    if (first) {
      const std::uint8_t* ihdr = bytes.data() + at + 8;
      RequireImageFits({Be32(ihdr), Be32(ihdr + 4)}, expected);
      // zlib's bound for the rows, and an eighth more for encoders of fixed Huffman codes alone,
      // which spend up to 9 bits on a byte.
      const std::uint64_t filtered = FilteredBytesOf(ihdr);
      idatLimit = compressBound(static_cast<uLong>(filtered)) + filtered / 8 + 65536;
    }
    if (isEnd) return;
  }
}

TRaster ReadPng(const std::uint8_t* data, std::size_t size, std::optional<TImageSize> expected) {
  if (std::optional<TRaster> plain = ReadPlainPng(data, size, expected)) return std::move(*plain);
  TPngSource source{data, size};
  TPngReader reader;
  reader.Png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &source, OnError, OnWarning, &source,
                                        Allocate, Free);
  if (reader.Png == nullptr) throw base::EOutOfMemory();
  reader.Info = png_create_info_struct(reader.Png);
  if (reader.Info == nullptr) throw base::EOutOfMemory();
  png_set_read_fn(reader.Png, &source, ReadBytes);
  // Only the pixels matter: every ancillary chunk but tRNS is skipped unread.
  png_set_keep_unknown_chunks(reader.Png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);

  // Any size a PNG may have reaches the check below, which gives the message for a size too large.
  png_set_user_limits(reader.Png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);

  TPngHeader header;
  if (!ReadInfo(reader.Png, reader.Info, header)) RaiseFor(source);
  RequireImageFits({header.Width, header.Height}, expected);
  if (!PrepareRows(reader.Png, reader.Info, header)) RaiseFor(source);
  if (header.RowBytes != std::size_t{header.Width} * sizeof(TColor)) {
    throw base::Exception("PNG is corrupt: unexpected row size");  // the transforms guarantee 4
  }

  TRaster raster(static_cast<std::uint16_t>(header.Width),
                 static_cast<std::uint16_t>(header.Height), header.Width, header.Height);
  std::vector<png_bytep> rows;
  base::SizeTo([&] { rows.resize(header.Height); });
  for (std::size_t y = 0; y < header.Height; ++y) {
    rows[y] = reinterpret_cast<png_bytep>(raster.Row(y));
  }
  if (!ReadRows(reader.Png, reader.Info, rows.data())) RaiseFor(source);
  return raster;
}

}  // namespace image
