#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/errors.h"
#include "image/read_common.h"
#include "image/read_image.h"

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

}  // namespace

TRaster ReadPng(const std::uint8_t* data, std::size_t size, std::optional<TImageSize> expected) {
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
