/*
 * Checks the PNG writer by encoding generated rasters to temporary files and examining the bytes
 * that come back. A repeatable picture generator feeds an encode helper, whose result goes to
 * libpng, to a small chunk walker, or to pngcheck and Pillow when they are installed. Decoded
 * pixels are compared with the raster flattened to the R, G, B, A order a decoder yields. Other
 * tests compare whole files for identical bytes across runs and threads, or capture the exception
 * raised for a bad level, a zero side or a full device.
 */
#include "image/png.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "image/raster.h"
#include "support/capture_error.h"
#include "support/temp_dir.h"

namespace {

using image::TPngFilter;
using testing_support::CaptureError;
using testing_support::RaisedError;
using testing_support::TempDir;

// A picture with smooth runs, hard edges and noise, so every filter has something to do and the
// channels differ: pixel (x, y) counted from the top-left.
image::TRaster Picture(std::uint16_t width, std::uint16_t height, bool noise = false) {
  image::TRaster raster(width, height, width, height);
  // The seed depends on the size alone, so two calls with the same arguments give equal pictures,
  // which the same-bytes tests rely on.
  std::uint32_t state = 12345u + width * 7u + height;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator modulo 2^32 repeat after
    // short periods and would make weak noise.
    return static_cast<std::uint8_t>(state >> 24);
  };
  for (std::size_t y = 0; y < height; ++y) {
    image::TColor* row = raster.Row(y);
    for (std::size_t x = 0; x < width; ++x) {
      // Without the noise flag the picture is split into 8x8 blocks, and those whose block column
      // plus block row is a multiple of 3 are random. In a 37x1 picture x 0-7 and 24-31 are noise,
      // and the rest is smooth. Anything up to 8x8 is therefore all noise.
      if (noise || (x / 8 + y / 8) % 3 == 0) {
        // Braces evaluate their items from left to right, so the four bytes are drawn in a fixed
        // order; as function arguments the order would be up to the compiler.
        row[x] = {next(), next(), next(), next()};
      } else {
        // The cast wraps, which gives a hard edge inside a smooth run: x = 85 gives 255 and x = 86
        // gives 258, stored as 2.
        row[x].B = static_cast<std::uint8_t>(x * 3);
        row[x].G = static_cast<std::uint8_t>(y * 5);
        row[x].R = static_cast<std::uint8_t>(x + y);
        row[x].A = static_cast<std::uint8_t>(x % 5 == 0 ? 255 : 128 + y);
      }
    }
  }
  return raster;
}

// The raster's pixels as a PNG decoder gives them: rows top first, R, G, B, A.
std::string TopDownRgba(image::TRaster& raster) {
  std::string out;
  for (std::size_t y = 0; y < raster.Height(); ++y) {
    const image::TColor* row = raster.Row(y);
    for (std::size_t x = 0; x < raster.Width(); ++x) {
      out += static_cast<char>(row[x].R);
      out += static_cast<char>(row[x].G);
      out += static_cast<char>(row[x].B);
      out += static_cast<char>(row[x].A);
    }
  }
  return out;
}

// Writes the raster to a file in dir and returns the bytes read back. O_TRUNC lets a test reuse a
// name without leftovers from a longer file. The file is created before WritePng runs, so when
// that throws, the file is already there and callers can look at how much was written.
std::string Encode(const TempDir& dir, const std::string& name, const image::TRaster& raster,
                   const image::TPngEncoding& encoding = image::PngDefault) {
  const std::string path = dir / name;
  base::TFile out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  EXPECT_TRUE(out.IsOpen()) << path;
  image::WritePng(out, raster, encoding);
  out.Close();
  return dir.Read(name);
}

// After a failure the fields hold only what was read before the error, so Error has to be checked
// before the rest.
struct TDecoded {
  std::string Error;  // libpng's message, empty on success
  std::uint32_t Width = 0, Height = 0;
  int BitDepth = 0, ColorType = 0, Interlace = 0;
  std::string Rgba;
};

// Borrows the file's bytes, which must outlive the decoding. At never passes the end of Bytes.
struct TMemoryReader {
  const std::string* Bytes;
  std::size_t At = 0;
};

// Decodes with libpng, which checks every chunk's CRC and the zlib stream's checksum.
TDecoded DecodeWithLibpng(const std::string& file) {
  TDecoded d;
  TMemoryReader reader{&file};
  png_structp png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, &d,
      [](png_structp p, png_const_charp message) {
        // The message is copied out first, because the jump below abandons the call. libpng
        // requires that an error handler does not return.
        static_cast<TDecoded*>(png_get_error_ptr(p))->Error = message;
        png_longjmp(p, 1);
      },
      nullptr);
  png_infop info = png_create_info_struct(png);
  // Declared before setjmp so that an error's jump back does not skip the vector's destructor.
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &reader, [](png_structp p, png_bytep into, png_size_t size) {
      auto* r = static_cast<TMemoryReader*>(png_get_io_ptr(p));
      // Subtracting cannot underflow, as At never exceeds the size, whereas adding size to At
      // could overflow. png_error does not return, so the copy runs only when enough bytes are
      // left.
      if (r->Bytes->size() - r->At < size) png_error(p, "read past the end");
      std::memcpy(into, r->Bytes->data() + r->At, size);
      r->At += size;
    });
    png_read_info(png, info);
    d.Width = png_get_image_width(png, info);
    d.Height = png_get_image_height(png, info);
    d.BitDepth = png_get_bit_depth(png, info);
    d.ColorType = png_get_color_type(png, info);
    d.Interlace = png_get_interlace_type(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    // For 8-bit RGBA a row takes 4 bytes a pixel, so 71x43 gives 284 * 43 = 12212 bytes. The
    // string must not be resized after this, since the row pointers point into it.
    d.Rgba.assign(rowBytes * d.Height, '\0');
    for (std::uint32_t y = 0; y < d.Height; ++y) {
      rows.push_back(reinterpret_cast<png_bytep>(&d.Rgba[y * rowBytes]));
    }
    png_read_image(png, rows.data());
    // Reads on to IEND, so damage after the last pixel row is reported too.
    png_read_end(png, nullptr);
  }
  // Reached both after a full read and after an error's jump, so the libpng structures are freed
  // either way.
  png_destroy_read_struct(&png, &info, nullptr);
  return d;
}

// The chunk types of a PNG file in order, its signature skipped.
std::vector<std::string> ChunkTypes(const std::string& file) {
  std::vector<std::string> types;
  // A chunk takes 12 bytes besides its data: length, type and CRC, 4 each. IHDR with 13 data bytes
  // moves at from 8 to 33. A length running past the end stops the walk after that chunk's type is
  // recorded.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(file.data() + at);
    // The first byte is widened before the shift, as a value of 128 or more shifted by 24 would
    // not fit in an int.
    const std::size_t length = (std::size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    types.push_back(file.substr(at + 4, 4));
    at += 12 + length;
  }
  return types;
}

const TPngFilter AllFilters[] = {TPngFilter::None,    TPngFilter::Sub,   TPngFilter::Up,
                                 TPngFilter::Average, TPngFilter::Paeth, TPngFilter::Adaptive};

TEST(WritePngTest, DecodesToTheRastersPixelsWithEveryFilter) {
  const struct {
    const char* label;
    std::uint16_t Width, Height;
    bool Noise;
  } cases[] = {
      {"1x1", 1, 1, false},
      {"one row", 37, 1, false},
      {"one column", 1, 29, false},
      {"odd sizes 3x5", 3, 5, false},
      {"odd sizes 71x43", 71, 43, false},
      {"64x64", 64, 64, false},
      {"noise over several IDAT chunks and strips", 800, 400, true},
      {"the widest rows, one a strip", 65535, 3, false},
  };
  for (const auto& c : cases) {
    image::TRaster raster = Picture(c.Width, c.Height, c.Noise);
    const std::string want = TopDownRgba(raster);
    for (const TPngFilter filter : AllFilters) {
      // With six filters and four levels, each picture is encoded 24 times.
      for (const int level : {0, 1, 2, 3}) {
        SCOPED_TRACE(std::string(c.label) + ", filter " + std::to_string(static_cast<int>(filter)) +
                     ", level " + std::to_string(level));
        TempDir dir;
        const TDecoded d = DecodeWithLibpng(Encode(dir, "out.png", raster, {filter, level}));
        // A failed decode ends the test here, since the remaining fields would mean nothing.
        ASSERT_EQ(d.Error, "");
        EXPECT_EQ(d.Width, c.Width);
        EXPECT_EQ(d.Height, c.Height);
        EXPECT_EQ(d.BitDepth, 8);
        EXPECT_EQ(d.ColorType, PNG_COLOR_TYPE_RGBA);
        EXPECT_EQ(d.Interlace, PNG_INTERLACE_NONE);
        // Comparing inside EXPECT_TRUE keeps a failure from printing both pixel strings, which can
        // exceed a megabyte.
        EXPECT_TRUE(d.Rgba == want) << "the pixels differ";
      }
    }
  }
}

TEST(WritePngTest, WritesTheHeaderAndOnlyTheChunksItNeeds) {
  // A width of 0x0102 has two different bytes, so a wrong byte order would show in the header.
  image::TRaster raster = Picture(0x0102, 3);
  TempDir dir;
  const std::string file = Encode(dir, "out.png", raster, image::PngDefault);
  // Signature, IHDR of length 13: width 258, height 3, depth 8, RGBA, zeros; then its CRC.
  const std::string head("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\x01\x02\0\0\0\x03\x08\x06\0\0\0", 29);
  EXPECT_EQ(file.substr(0, 29), head);
  EXPECT_EQ(ChunkTypes(file), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // IEND carries no data, so its 12 bytes, CRC included, are the same in every PNG. The explicit
  // length keeps the leading zeros from ending the string.
  EXPECT_EQ(file.substr(file.size() - 12), std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12));

  image::TRaster noise = Picture(800, 400, true);
  const std::vector<std::string> types = ChunkTypes(Encode(dir, "noise.png", noise));
  ASSERT_GE(types.size(), 4u) << "1.3 MB of noise needs two IDAT chunks";
  EXPECT_EQ(types.front(), "IHDR");
  EXPECT_EQ(types.back(), "IEND");
  for (std::size_t k = 1; k + 1 < types.size(); ++k) EXPECT_EQ(types[k], "IDAT");
}

TEST(WritePngTest, SamePictureGivesTheSameBytes) {
  image::TRaster raster = Picture(90, 61);
  TempDir dir;
  const std::string first = Encode(dir, "a.png", raster);
  // Encodes an equal but separately built raster, then the first raster again over its own file,
  // so neither the object nor the file name may affect the bytes.
  EXPECT_EQ(Encode(dir, "b.png", Picture(90, 61)), first);
  EXPECT_EQ(Encode(dir, "a.png", raster), first);
}

// The compressor's state is kept per thread: whatever a thread encoded before, in whatever way,
// leaves no trace in the next picture.
TEST(WritePngTest, SameBytesOnFreshAndUsedThreads) {
  image::TRaster large = Picture(700, 300, true);
  TempDir dir;
  std::string fresh, afterOthers;
  // Each thread is joined at once, so the two never run together and their results can be read
  // afterwards.
  std::thread([&] { fresh = Encode(dir, "fresh.png", large); }).join();
  std::thread([&] {
    // These differ from the large picture in size, filter and level, to leave as different a state
    // as possible behind.
    Encode(dir, "noise.png", Picture(1000, 500, true), {TPngFilter::Paeth, 3});
    Encode(dir, "small.png", Picture(3, 5), {TPngFilter::None, 0});
    afterOthers = Encode(dir, "used.png", large);
  }).join();
  EXPECT_TRUE(afterOthers == fresh) << "the bytes differ after other pictures";
  EXPECT_TRUE(Encode(dir, "main.png", large) == fresh) << "the bytes differ on the main thread";
}

TEST(WritePngTest, ALevelTheCompressorRefusesIsAnError) {
  image::TRaster raster = Picture(40, 30);
  // The values just outside the levels 0 to 3 that the decoding test uses.
  for (const int level : {-1, 4}) {
    SCOPED_TRACE(level);
    TempDir dir;
    const RaisedError e = CaptureError([&] {
      Encode(dir, "out.png", raster, {TPngFilter::None, level});
    });
    EXPECT_EQ(e.ClassName, "Exception");
    EXPECT_EQ(e.Message, "ISA-L cannot compress the PNG rows at level " + std::to_string(level) +
                             " (error -4)");
    // Encode has already created the file, so empty content shows that the error came before any
    // byte was written, the signature included.
    EXPECT_EQ(dir.Read("out.png"), "");
  }
}

// The check takes only the two sides, so 65535x65535 can be tried without allocating its roughly
// 17 GB of pixels.
TEST(RequirePngSizeTest, RefusesAZeroSideOnly) {
  const struct {
    std::uint16_t Width, Height;
    bool Refused;
  } cases[] = {{0, 0, true},  {0, 1, true},      {1, 0, true},         {65535, 0, true},
               {1, 1, false}, {65535, 1, false}, {65535, 65535, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Width) + "x" + std::to_string(c.Height));
    const RaisedError e = CaptureError([&] { image::RequirePngSize(c.Width, c.Height); });
    EXPECT_EQ(e.ClassName, c.Refused ? "Exception" : "");
    EXPECT_EQ(e.Message, c.Refused ? "PNG cannot hold an image of width or height 0" : "");
  }
}

TEST(WritePngTest, AZeroSideWritesNothing) {
  for (const auto& size : {std::pair<int, int>{0, 4}, {4, 0}}) {
    image::TRaster raster(size.first, size.second, 0, 0);
    TempDir dir;
    const RaisedError e = CaptureError([&] { Encode(dir, "out.png", raster); });
    EXPECT_EQ(e.Message, "PNG cannot hold an image of width or height 0");
    EXPECT_EQ(dir.Read("out.png"), "");
  }
}

TEST(WritePngTest, AFullDeviceIsAWriteError) {
  // Linux opens /dev/full normally but fails writes to it with "no space left", so the error must
  // come from writing.
  base::TFile full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.IsOpen());
  // One picture makes a tiny file and the other several IDAT chunks, so the error is expected at
  // both ends of the size range.
  for (const image::TRaster& raster : {Picture(2, 2), Picture(800, 400, true)}) {
    const RaisedError e = CaptureError([&] { image::WritePng(full, raster); });
    EXPECT_EQ(e.ClassName, "EWriteError");
  }
}

// True only if the shell ran the command and it exited with status 0.
bool HaveCommand(const std::string& test) { return std::system(test.c_str()) == 0; }

TEST(WritePngTest, PngcheckFindsNothing) {
  if (!HaveCommand("command -v pngcheck >/dev/null 2>&1")) GTEST_SKIP() << "pngcheck missing";
  TempDir dir;
  const struct {
    const char* Name;
    image::TRaster Raster;
    image::TPngEncoding Encoding;
  } files[] = {{"one.png", Picture(1, 1), image::PngDefault},
               {"odd.png", Picture(71, 43), image::PngDefault},
               {"adaptive.png", Picture(71, 43), {TPngFilter::Adaptive, 3}},
               {"level0.png", Picture(800, 400, true), {TPngFilter::None, 0}},
               {"noise.png", Picture(800, 400, true), image::PngDefault}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.Name);
    Encode(dir, f.Name, f.Raster, f.Encoding);
    // -q prints nothing for a file without faults; the status is 0 only then.
    const std::string report = dir / (std::string(f.Name) + ".txt");
    EXPECT_EQ(std::system(("pngcheck -q '" + (dir / f.Name) + "' >'" + report + "' 2>&1").c_str()),
              0);
    EXPECT_EQ(dir.Read(report), "");
  }
}

TEST(WritePngTest, PillowReadsTheSamePixels) {
  const std::string python = "/usr/bin/python3";
  if (!HaveCommand(python + " -c 'import PIL' >/dev/null 2>&1")) GTEST_SKIP() << "Pillow missing";
  TempDir dir;
  for (const auto& size : {std::pair<int, int>{1, 1}, {3, 5}, {71, 43}}) {
    SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
    image::TRaster raster = Picture(size.first, size.second);
    Encode(dir, "in.png", raster);
    // The script puts the image mode and a space before the raw pixels, so a file read as "RGB"
    // would fail the comparison as well. It uses double quotes inside because the shell receives
    // it in single quotes.
    const std::string command =
        python +
        " -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]);"
        " open(sys.argv[2], \"wb\").write(im.mode.encode() + b\" \" +"
        " im.tobytes())' '" +
        (dir / "in.png") + "' '" + (dir / "pixels") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(dir.Read("pixels") == "RGBA " + TopDownRgba(raster)) << "the pixels differ";
  }
}

}  // namespace
