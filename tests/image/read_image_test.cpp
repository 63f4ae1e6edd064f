/*
 * Tests the readers of PNG, TGA and DDS pictures against files built in memory or written by the
 * image writers. Pixels and blocks come from one deterministic hash, so a fixture builder can
 * produce a file and, beside it, work out the pixels a reader must give without calling that
 * reader. Pictures are then compared whole, as strings of B, G, R, A bytes with the top row first.
 * The error tests cut or patch such files, or join hand-made headers to blocks, and compare the
 * exact message raised. The last tests read through file descriptors and check where reading
 * starts and stops.
 */
#include "image/read_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "image/dds.h"
#include "image/png.h"
#include "image/raster.h"
#include "image/texture.h"
#include "support/blocks.h"
#include "support/bytes.h"
#include "support/capture_error.h"
#include "support/temp_dir.h"

namespace {

using image::TColor;
using image::TImageFormat;
using image::TRaster;
using testing_support::Byte;
using testing_support::CaptureError;
using testing_support::Le16;
using testing_support::Le32;
using testing_support::RaisedError;
using testing_support::TempDir;

using testing_support::FormatDXT1;
using testing_support::FormatDXT5;

// The pointer looks into the string's own buffer, so the string must outlive it and stay
// unchanged; callers therefore keep the file bytes in a named variable or member while a reader
// runs.
const std::uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// The pixels top row first, B, G, R, A each: a picture compared as one string shows its first
// differing byte.
std::string TopDown(TRaster& raster) {
  // Rows are fetched one by one through Row, so nothing is assumed about how they lie in memory. A
  // picture with a side of 0 gives an empty string, which is why the tests compare the sizes as
  // well.
  std::string out;
  for (std::size_t y = 0; y < raster.Height(); ++y) {
    out.append(reinterpret_cast<const char*>(raster.Row(y)), raster.Width() * sizeof(TColor));
  }
  return out;
}

// Gives the same byte for the same arguments, so a fixture can ask again for a sample it has
// already written. The third argument separates channels, and other uses pass other values there
// to get different data for the same position.
std::uint8_t Hash(std::size_t x, std::size_t y, std::size_t c) {
  std::uint32_t h = static_cast<std::uint32_t>(x * 73856093u ^ y * 19349663u ^ c * 83492791u);
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  // The multiplication carries differences upwards, so the byte is taken from the top of the word,
  // where the bits are mixed best.
  return static_cast<std::uint8_t>(h >> 24);
}

// The alpha is hashed like the colours, so a round trip also shows whether the colour of a pixel
// of low alpha survives unchanged. With a side of 0 the loops do not run and the raster stays
// empty.
TRaster Picture(std::uint16_t width, std::uint16_t height) {
  TRaster raster(width, height, width, height);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      raster.Row(y)[x] = {Hash(x, y, 0), Hash(x, y, 1), Hash(x, y, 2), Hash(x, y, 3)};
    }
  }
  return raster;
}

std::string ReadBack(const TempDir& dir, const std::string& name) { return dir.Read(name); }

// A failed open is reported with the path but does not stop the caller, because a function that
// returns a value cannot use ASSERT. O_TRUNC makes a second use of the same name start from an
// empty file.
base::TFile Create(const std::string& path) {
  base::TFile out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  EXPECT_TRUE(out.IsOpen()) << path;
  return out;
}

// ---- PNG ---------------------------------------------------------------------------------------

TEST(ReadPngTest, ReadsBackWhatTheToolWrites) {
  // One pixel, odd sides, and a wide and a tall shape: width and height differ in the last three,
  // so a reader that swaps them fails.
  for (const auto& [width, height] :
       {std::pair<std::uint16_t, std::uint16_t>{1, 1}, {5, 3}, {64, 33}, {3, 200}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    TempDir dir;
    TRaster picture = Picture(width, height);
    base::TFile out = Create(dir / "p.png");
    image::WritePng(out, picture);
    out.Close();
    base::TFile in = base::TFile::OpenForReading(dir / "p.png");
    image::TImage read = image::ReadImage(TImageFormat::Png, in);
    // A stop here rather than an EXPECT, since the lines below dereference the raster.
    ASSERT_TRUE(read.Raster);
    EXPECT_FALSE(read.Dds);
    EXPECT_EQ(read.Raster->Width(), width);
    EXPECT_EQ(read.Raster->Height(), height);
    EXPECT_EQ(TopDown(*read.Raster), TopDown(picture));
  }
}

// Describes one kind of PNG for MakePng. Transparency is set only for palette, grey and RGB cases,
// because PNG does not allow a tRNS chunk in the types that carry an alpha channel.
struct TPngCase {
  const char* Label;
  int ColorType;
  int BitDepth;
  bool Interlaced;
  bool Transparency;  // a tRNS chunk
};

// A PNG written by libpng with samples from Hash, and the pixels a reader must give for it.
struct TPngFixture {
  std::string File;
  std::string Expected;  // top-down B, G, R, A
};

// Packs the samples into rows in PNG's own layout and, in the same loop, appends the pixel that
// each must become. libpng then only filters, compresses and frames the rows: no transformation is
// asked of it, so byte order and bit packing have to be right here. The expected pixels are
// computed from the samples and never read back from the file.
TPngFixture MakePng(const TPngCase& c, std::uint32_t width, std::uint32_t height) {
  const int depth = c.BitDepth;
  // 1 for depth 1, 15 for depth 4, 65535 for depth 16; it serves both as the mask of a sample and
  // as the divisor when one is scaled to 8 bits.
  const std::uint32_t maxSample = (1u << depth) - 1;
  const int channels = c.ColorType == PNG_COLOR_TYPE_GRAY         ? 1
                       : c.ColorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                       : c.ColorType == PNG_COLOR_TYPE_RGB        ? 3
                       : c.ColorType == PNG_COLOR_TYPE_RGBA       ? 4
                                                                  : 1;  // palette index
  const bool palette = c.ColorType == PNG_COLOR_TYPE_PALETTE;
  // Depths 1, 2 and 4 get their full 2, 4 and 16 entries, while depth 8 gets 200 instead of 256,
  // so the palette is shorter than the index range allows.
  const int paletteSize = palette ? std::min(1 << depth, 200) : 0;
  auto sample = [&](std::uint32_t x, std::uint32_t y, int ch) -> std::uint32_t {
    // Two hashes make 16 bits, enough for the deepest sample. Palette indices are reduced by
    // remainder instead of the mask, since with 200 entries a masked 8-bit value could point past
    // the palette. The remainder is taken only for palette images, so the palette size of 0
    // elsewhere never divides.
    const std::uint32_t v = Hash(x, y, ch) << 8 | Hash(y, x, ch + 7);
    return palette ? v % paletteSize : v & maxSample;
  };
  // 8-bit value of a sample: sub-byte depths by replication, 16 bits rounded.
  auto to8 = [&](std::uint32_t v) -> std::uint8_t {
    // 65535 is 255 * 257, so adding 128 before dividing rounds to the nearest value: 128 gives 256
    // / 257 = 0 and 129 gives 257 / 257 = 1.
    if (depth == 16) return static_cast<std::uint8_t>((v + 128) / 257);
    // 255 is a multiple of 1, 3, 15 and 255, so the division is exact and equals repeating the
    // bits: at depth 2 the sample 2 gives 510 / 3 = 170, which is 10101010 in binary.
    return static_cast<std::uint8_t>(v * 255 / maxSample);
  };
  std::vector<png_color> colours(paletteSize);
  std::vector<png_byte> paletteAlpha;
  for (int i = 0; i < paletteSize; ++i) {
    // png_color holds red, green, blue in that order; the expected pixels below take the fields by
    // name to get B, G, R.
    colours[i] = {Hash(i, 1, 1), Hash(i, 2, 2), Hash(i, 3, 3)};
  }
  if (palette && c.Transparency) {
    // At most five entries get an alpha. A tRNS chunk may be shorter than the palette, and the
    // entries it leaves out are opaque, so the 200-colour case checks both kinds.
    for (int i = 0; i < std::min(paletteSize, 5); ++i) paletteAlpha.push_back(Hash(i, 9, 9));
  }
  png_color_16 key{};  // the transparent colour of grey and RGB images: that of pixel (1, 0)
  // Grey and red both come from channel 0, since grey images read only the grey field and RGB
  // images only the other three. Taking the key from a pixel of the picture makes sure that at
  // least one pixel matches it.
  key.gray = static_cast<png_uint_16>(sample(1, 0, 0));
  key.red = static_cast<png_uint_16>(sample(1, 0, 0));
  key.green = static_cast<png_uint_16>(sample(1, 0, 1));
  key.blue = static_cast<png_uint_16>(sample(1, 0, 2));

  TPngFixture fixture;
  std::vector<std::string> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Declared inside the row loop because each PNG row starts on a byte boundary: bits left over
    // from one row must not run into the next.
    std::uint32_t bits = 0, held = 0;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t s[4] = {};
      for (int ch = 0; ch < channels; ++ch) {
        s[ch] = sample(x, y, ch);
        if (depth == 16) {
          // PNG stores 16-bit samples with the high byte first.
          rows[y] += static_cast<char>(s[ch] >> 8);
          rows[y] += static_cast<char>(s[ch]);
        } else {
          // Samples enter from the right, so the first one ends in the highest bits, as PNG wants:
          // at depth 4, 0xA then 0x5 give 0xA5. The depths 1, 2, 4 and 8 all divide 8, so the
          // count reaches exactly 8; at depth 8 each sample completes a byte by itself.
          held = held << depth | s[ch];
          bits += depth;
          // The comma keeps both the append and the reset under the condition.
          if (bits == 8) rows[y] += static_cast<char>(held), bits = held = 0;
        }
      }
      TColor p;
      switch (c.ColorType) {
        case PNG_COLOR_TYPE_PALETTE:
          // Indices past the end of the alpha list are opaque, which also covers a palette without
          // tRNS, where the list is empty.
          p = {colours[s[0]].blue, colours[s[0]].green, colours[s[0]].red,
               s[0] < paletteAlpha.size() ? paletteAlpha[s[0]] : std::uint8_t{255}};
          break;
        case PNG_COLOR_TYPE_GRAY:
          // The key is compared with the raw sample, before scaling to 8 bits. At depth 16 many
          // samples share one 8-bit value, and only the one equal to the key in all 16 bits is
          // transparent.
          p = {to8(s[0]), to8(s[0]), to8(s[0]),
               c.Transparency && s[0] == key.gray ? std::uint8_t{0} : std::uint8_t{255}};
          break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
          p = {to8(s[0]), to8(s[0]), to8(s[0]), to8(s[1])};
          break;
        case PNG_COLOR_TYPE_RGB:
          // All three channels have to match the key; one that differs leaves the pixel opaque.
          p = {to8(s[2]), to8(s[1]), to8(s[0]),
               c.Transparency && s[0] == key.red && s[1] == key.green && s[2] == key.blue
                   ? std::uint8_t{0}
                   : std::uint8_t{255}};
          break;
        default:
          p = {to8(s[2]), to8(s[1]), to8(s[0]), to8(s[3])};
      }
      fixture.Expected.append(reinterpret_cast<const char*>(&p), sizeof p);
    }
    // Fills the last byte of a row with zero bits on the right. At depth 1 a row of 13 pixels
    // leaves 5 bits, which move up by 3.
    if (bits != 0) rows[y] += static_cast<char>(held << (8 - bits));
  }

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands the callback pieces of the file, and each is appended to the string whose address
  // is given here. The fixture must therefore stay in place until the write struct is destroyed.
  png_set_write_fn(
      png, &fixture.File,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, depth, c.ColorType,
               c.Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (palette) png_set_PLTE(png, info, colours.data(), paletteSize);
  if (c.Transparency) {
    // A palette image passes the alpha list and no key; grey and RGB images pass the key and an
    // empty list. The argument that does not apply is null.
    png_set_tRNS(png, info, paletteAlpha.empty() ? nullptr : paletteAlpha.data(),
                 static_cast<int>(paletteAlpha.size()), palette ? nullptr : &key);
  }
  png_write_info(png, info);
  if (c.Interlaced) png_set_interlace_handling(png);
  std::vector<png_bytep> pointers;
  // The pointers look into the row strings, so the rows must be complete by now and must not grow
  // before the image is written.
  for (std::string& row : rows) pointers.push_back(reinterpret_cast<png_bytep>(row.data()));
  // Takes whole rows even for interlaced files: libpng goes over them once for each Adam7 pass and
  // picks out the pixels itself.
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return fixture;
}

TEST(ReadPngTest, ReadsEveryColourTypeAndDepth) {
  const TPngCase cases[] = {
      {"palette 1", PNG_COLOR_TYPE_PALETTE, 1, false, false},
      {"palette 2 tRNS", PNG_COLOR_TYPE_PALETTE, 2, false, true},
      {"palette 4 interlaced", PNG_COLOR_TYPE_PALETTE, 4, true, false},
      {"palette 8 tRNS interlaced", PNG_COLOR_TYPE_PALETTE, 8, true, true},
      {"grey 1", PNG_COLOR_TYPE_GRAY, 1, false, false},
      {"grey 2 tRNS", PNG_COLOR_TYPE_GRAY, 2, false, true},
      {"grey 4", PNG_COLOR_TYPE_GRAY, 4, true, false},
      {"grey 8 tRNS", PNG_COLOR_TYPE_GRAY, 8, false, true},
      {"grey 16 tRNS interlaced", PNG_COLOR_TYPE_GRAY, 16, true, true},
      {"grey+alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
      {"grey+alpha 16 interlaced", PNG_COLOR_TYPE_GRAY_ALPHA, 16, true, false},
      {"RGB 8", PNG_COLOR_TYPE_RGB, 8, false, false},
      {"RGB 8 tRNS interlaced", PNG_COLOR_TYPE_RGB, 8, true, true},
      {"RGB 16 tRNS", PNG_COLOR_TYPE_RGB, 16, false, true},
      {"RGBA 8 interlaced", PNG_COLOR_TYPE_RGBA, 8, true, false},
      {"RGBA 8", PNG_COLOR_TYPE_RGBA, 8, false, false},
      {"RGBA 16", PNG_COLOR_TYPE_RGBA, 16, false, false},
  };
  for (const TPngCase& c : cases) {
    SCOPED_TRACE(c.Label);
    // Odd sides: partial Adam7 passes, row tails; the larger one makes libpng pick every filter.
    for (const std::uint32_t side : {13u, 61u}) {
      // The height is two less than the width, giving 13x11 and 61x59: both sides stay odd, and a
      // mix-up of the two cannot pass.
      const TPngFixture fixture = MakePng(c, side, side - 2);
      TRaster raster = image::ReadPng(Bytes(fixture.File), fixture.File.size());
      ASSERT_EQ(raster.Width(), side);
      ASSERT_EQ(raster.Height(), side - 2);
      EXPECT_EQ(TopDown(raster), fixture.Expected);
    }
  }
}

// The chunks of a PNG file: type and body.
std::vector<std::pair<std::string, std::string>> ChunksOf(const std::string& png) {
  std::vector<std::pair<std::string, std::string>> chunks;
  // Starts after the 8 bytes of the signature. A chunk is a 4-byte length, a 4-byte type, the body
  // and a 4-byte CRC, so 12 bytes is the least that can still be one.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    // The length is big-endian. The casts to unsigned bytes stop a char of 0x80 or more from
    // spreading its sign over the other bytes.
    const std::uint32_t length =
        static_cast<std::uint8_t>(png[at]) << 24 | static_cast<std::uint8_t>(png[at + 1]) << 16 |
        static_cast<std::uint8_t>(png[at + 2]) << 8 | static_cast<std::uint8_t>(png[at + 3]);
    chunks.emplace_back(png.substr(at + 4, 4), png.substr(at + 8, length));
    // The length field counts the body alone, so the 12 bytes around it are added to reach the
    // next chunk. The CRC is dropped here, and PngOf computes it anew.
    at += 12 + length;
  }
  return chunks;
}

// PNG writes lengths and CRCs with the highest byte first, so the shifts run 24, 16, 8, 0.
std::string Be32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (24 - 8 * i));
  return out;
}

// A PNG file of these chunks, each with its CRC.
std::string PngOf(const std::vector<std::pair<std::string, std::string>>& chunks) {
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  for (const auto& [type, body] : chunks) {
    // The CRC covers the type and the body but not the length, hence the joined string. Because it
    // is always computed from the body as given, a body changed by a test still gets past the CRC
    // check and reaches the decoder.
    const std::string typed = type + body;
    png += Be32(static_cast<std::uint32_t>(body.size())) + typed +
           Be32(static_cast<std::uint32_t>(crc32(0, Bytes(typed), typed.size())));
  }
  return png;
}

// The 8-bit RGB and RGBA files without interlace, read without libpng, give libpng's pixels and,
// where anything is amiss, libpng's message: the image data in several chunks, ancillary chunks
// around them, and the cases that go to libpng (tRNS, a stream that is wrong under right CRCs).
TEST(ReadPngTest, PlainFilesReadAsLibpngReadsThem) {
  const TPngFixture rgb = MakePng({"", PNG_COLOR_TYPE_RGB, 8, false, false}, 61, 59);
  const TPngFixture rgba = MakePng({"", PNG_COLOR_TYPE_RGBA, 8, false, false}, 61, 59);
  for (const TPngFixture* fixture : {&rgb, &rgba}) {
    const auto chunks = ChunksOf(fixture->File);
    ASSERT_EQ(chunks[0].first, "IHDR");
    std::string stream;
    for (const auto& chunk : chunks) {
      // The bodies of all IDAT chunks form one zlib stream, and a chunk may end anywhere in it, so
      // they are joined before being cut at other places.
      if (chunk.first == "IDAT") stream += chunk.second;
    }
    // The stream cut into three IDAT chunks, a text chunk and a palette before them.
    const std::size_t third = stream.size() / 3;
    // The last piece runs to the end of the stream and so takes up the remainder: 10 bytes would
    // be cut 3, 3, 4. The text needs its explicit length of 14 because of the zero byte between
    // keyword and text. The palette of 6 bytes is two whole entries, and in an RGB or RGBA file it
    // is only a suggestion that must not change the pixels.
    std::vector<std::pair<std::string, std::string>> split = {
        chunks[0],
        {"tEXt", std::string("Comment\0edited", 14)},
        {"PLTE", std::string(6, 'p')},
        {"IDAT", stream.substr(0, third)},
        {"IDAT", stream.substr(third, third)},
        {"IDAT", stream.substr(2 * third)},
        {"tIME", std::string(7, '\1')},
        {"IEND", ""}};
    const std::string file = PngOf(split);
    TRaster read = image::ReadPng(Bytes(file), file.size());
    EXPECT_EQ(TopDown(read), fixture->Expected);

    // A wrong Adler-32 with every CRC right: libpng's message.
    std::vector<std::pair<std::string, std::string>> badSum = {
        chunks[0], {"IDAT", stream}, {"IEND", ""}};
    // The stream ends with its Adler-32, so flipping a bit of the last byte leaves the compressed
    // data intact and spoils only the checksum.
    badSum[1].second.back() = static_cast<char>(badSum[1].second.back() ^ 1);
    const std::string bad = PngOf(badSum);
    const RaisedError e = CaptureError([&] { image::ReadPng(Bytes(bad), bad.size()); });
    // Only the start of the message is fixed, by asking whether the prefix is found at position 0;
    // the rest is the library's own wording.
    EXPECT_EQ(e.Message.rfind("PNG is corrupt: ", 0), 0u) << e.Message;
  }
  // A tRNS of RGB makes a colour transparent: libpng reads it (the fixture says what it gives).
  const TPngFixture keyed = MakePng({"", PNG_COLOR_TYPE_RGB, 8, false, true}, 61, 59);
  TRaster read = image::ReadPng(Bytes(keyed.File), keyed.File.size());
  EXPECT_EQ(TopDown(read), keyed.Expected);
}

// ---- TGA ---------------------------------------------------------------------------------------

struct TTgaCase {
  const char* Label;
  std::uint8_t Type;  // 2, 3, 10, 11
  std::uint8_t Bits;  // 8, 16, 24, 32
  // Bit 0x20 means that the top row comes first, bit 0x10 that rows run from right to left, and
  // the low four bits give the number of alpha bits.
  std::uint8_t Descriptor;
  std::string Id;  // the image ID field
};

// A TGA file of `picture` as an editor writes it, and the pixels a reader must give for it.
struct TTgaFixture {
  std::string File;
  std::string Expected;
};

// Writes one pixel the way the file type stores it. Grey types keep only the green channel as
// their grey value, and ExpectedPixel reads the same channel, so the two functions have to change
// together.
std::string StoredPixel(const TTgaCase& c, TColor p) {
  switch (c.Bits) {
    case 8:
      return Byte(p.G);
    case 16: {
      // Five bits a channel with red highest and the top bit left 0. For B 10, G 200, R 30 that is
      // 3 << 10 | 25 << 5 | 1 = 0x0F21, stored as 21 0F.
      const std::uint16_t v =
          static_cast<std::uint16_t>((p.R >> 3) << 10 | (p.G >> 3) << 5 | p.B >> 3);
      // 16 bits mean two things: grey with an alpha byte in types 3 and 11, and 5:5:5 colour in
      // the others.
      return c.Type == 3 || c.Type == 11 ? Byte(p.G) + Byte(p.A) : Le16(v);
    }
    case 24:
      return Byte(p.B) + Byte(p.G) + Byte(p.R);
    default:
      return Byte(p.B) + Byte(p.G) + Byte(p.R) + Byte(p.A);
  }
}

// The pixel a reader must give after the loss that StoredPixel causes. Formats without an alpha
// channel come back opaque, while 32-bit pixels keep their alpha even when the descriptor declares
// no alpha bits.
TColor ExpectedPixel(const TTgaCase& c, TColor p) {
  const bool grey = c.Type == 3 || c.Type == 11;
  if (grey) return {p.G, p.G, p.G, c.Bits == 16 ? p.A : std::uint8_t{255}};
  switch (c.Bits) {
    case 16: {
      // Takes the 8-bit channel, drops it to 5 bits and scales it back, cutting off the fraction:
      // 200 becomes 25, then 6375 / 31 = 205. The greatest value, 31, gives exactly 255.
      auto widen = [](int v5) { return static_cast<std::uint8_t>((v5 >> 3) * 255 / 31); };
      return {widen(p.B), widen(p.G), widen(p.R), 255};
    }
    case 24:
      return {p.B, p.G, p.R, 255};
    default:
      return p;
  }
}

// Collects the stored pixels in the order the descriptor asks for, then writes them plain or as
// packets. The expected picture is built separately and is always top-down and left to right, so a
// reader must undo the file's order to match it.
TTgaFixture MakeTga(const TTgaCase& c, TRaster picture) {
  const std::uint16_t width = picture.Width(), height = picture.Height();
  const bool topDown = (c.Descriptor & 0x20) != 0, rightToLeft = (c.Descriptor & 0x10) != 0;
  std::vector<std::string> stored;  // in file order
  for (std::size_t i = 0; i < height; ++i) {
    // Without the top-down bit the bottom row is stored first: with a height of 5, step 0 takes
    // row 4.
    const std::size_t y = topDown ? i : height - 1 - i;
    for (std::size_t j = 0; j < width; ++j) {
      stored.push_back(StoredPixel(c, picture.Row(y)[rightToLeft ? width - 1 - j : j]));
    }
  }
  TTgaFixture fixture;
  // The fields add up to the 18 bytes of a TGA header; the zeros in the middle are the colour
  // map's description, unused here, and the two origin coordinates. The ID follows the header, and
  // its length has to fit in one byte.
  fixture.File = Byte(static_cast<std::uint8_t>(c.Id.size())) + Byte(0) + Byte(c.Type) +
                 std::string(5, '\0') + Le16(0) + Le16(0) + Le16(width) + Le16(height) +
                 Byte(c.Bits) + Byte(c.Descriptor) + c.Id;
  // The run-length types are 10 and 11, the plain ones 2 and 3, so 8 separates them.
  if (c.Type < 8) {
    for (const std::string& p : stored) fixture.File += p;
  } else {
    // Runs of equal pixels as repeat packets, the rest as raw packets; packets cross rows.
    for (std::size_t i = 0; i < stored.size();) {
      // A packet's length takes the low 7 bits of its header and is stored less one, which limits
      // a run to 128 pixels. The scan uses the whole picture and not a row, and this is what lets
      // packets cross rows.
      std::size_t run = 1;
      while (i + run < stored.size() && run < 128 && stored[i + run] == stored[i]) ++run;
      if (run > 1) {
        // The high bit marks a repeat packet, followed by its pixel just once: a run of 5 has the
        // header 0x84.
        fixture.File += Byte(static_cast<std::uint8_t>(0x80 | (run - 1))) + stored[i];
        i += run;
        continue;
      }
      // A raw packet has at least the current pixel, so the loop always advances. It grows until
      // the next two pixels are equal, leaving them to a repeat packet: A B C C becomes 0x01 A B,
      // then 0x81 C. The last pixel has no neighbour to compare with and is taken in.
      std::size_t raw = 1;
      while (i + raw < stored.size() && raw < 128 &&
             (i + raw + 1 >= stored.size() || stored[i + raw] != stored[i + raw + 1])) {
        ++raw;
      }
      fixture.File += Byte(static_cast<std::uint8_t>(raw - 1));
      for (std::size_t k = 0; k < raw; ++k) fixture.File += stored[i + k];
      i += raw;
    }
  }
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const TColor p = ExpectedPixel(c, picture.Row(y)[x]);
      fixture.Expected.append(reinterpret_cast<const char*>(&p), sizeof p);
    }
  }
  return fixture;
}

// Runs of equal pixels for the repeat packets, and distinct ones for the raw packets.
TRaster RunsPicture(std::uint16_t width, std::uint16_t height) {
  TRaster raster = Picture(width, height);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      // Groups of five columns, shifted from row to row. In a 7x5 picture stored from the top,
      // columns 5 and 6 of row 2 and columns 0 to 4 of row 3 are equal, so one run of seven
      // crosses the row end.
      if ((x / 5 + y) % 3 == 0) raster.Row(y)[x] = {10, 200, 30, 77};
    }
  }
  return raster;
}

TEST(ReadTgaTest, ReadsWhatEditorsWrite) {
  const TTgaCase cases[] = {
      {"32 bottom-up", 2, 32, 0x08, ""},
      {"32 top-down", 2, 32, 0x28, ""},
      {"32 no alpha bits declared", 2, 32, 0x00, ""},
      {"24 bottom-up", 2, 24, 0x00, ""},
      {"24 top-down with an ID", 2, 24, 0x20, "made by hand"},
      {"32 right-to-left", 2, 32, 0x18, ""},
      {"16 (5:5:5)", 2, 16, 0x00, ""},
      {"RLE 32 bottom-up", 10, 32, 0x08, ""},
      {"RLE 32 top-down", 10, 32, 0x28, "id"},
      {"RLE 24 bottom-up", 10, 24, 0x00, ""},
      {"RLE 24 top-down right-to-left", 10, 24, 0x30, ""},
      {"grey 8", 3, 8, 0x00, ""},
      {"grey 16 with alpha, top-down", 3, 16, 0x28, ""},
      {"RLE grey 8", 11, 8, 0x20, ""},
  };
  for (const TTgaCase& c : cases) {
    // A single pixel, a small picture, and a width of 300, which needs both bytes of the header's
    // width field.
    for (const auto& [width, height] :
         {std::pair<std::uint16_t, std::uint16_t>{1, 1}, {7, 5}, {300, 3}}) {
      SCOPED_TRACE(std::string(c.Label) + " " + std::to_string(width) + "x" +
                   std::to_string(height));
      const TTgaFixture fixture = MakeTga(c, RunsPicture(width, height));
      TRaster raster = image::ReadTga(Bytes(fixture.File), fixture.File.size());
      ASSERT_EQ(raster.Width(), width);
      ASSERT_EQ(raster.Height(), height);
      EXPECT_EQ(TopDown(raster), fixture.Expected);
    }
  }
}

TEST(ReadTgaTest, ReadsBackWhatTheToolWritesEmptyPicturesIncluded) {
  for (const auto& [width, height] :
       {std::pair<std::uint16_t, std::uint16_t>{0, 0}, {0, 3}, {4, 0}, {1, 1}, {17, 9}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    TempDir dir;
    TRaster picture = Picture(width, height);
    base::TFile out = Create(dir / "p.tga");
    image::WriteTga(out, picture);
    out.Close();
    base::TFile in = base::TFile::OpenForReading(dir / "p.tga");
    // The expected size is the picture's own, so this also checks that a matching size is
    // accepted, with sides of 0 too.
    image::TImage read = image::ReadImage(TImageFormat::Tga, in, image::TImageSize{width, height});
    ASSERT_TRUE(read.Raster);
    // For the empty pictures both pixel strings are empty, so only these two checks can tell 0x3
    // from 4x0.
    EXPECT_EQ(read.Raster->Width(), width);
    EXPECT_EQ(read.Raster->Height(), height);
    EXPECT_EQ(TopDown(*read.Raster), TopDown(picture));
  }
}

// ---- DDS ---------------------------------------------------------------------------------------

std::string Blocks(std::size_t count, std::size_t blockBytes) {
  // Block and byte number both enter the hash, so a block that is lost, repeated or out of place
  // shows in a comparison. The bytes are arbitrary: the tests that use them compare blocks and do
  // not look at decoded colours.
  std::string out;
  for (std::size_t k = 0; k < count; ++k) {
    for (std::size_t i = 0; i < blockBytes; ++i) out += static_cast<char>(Hash(k, i, 5));
  }
  return out;
}

TEST(ReadDdsTest, ReadsBackWhatTheToolWritesPaddingIncluded) {
  const std::pair<std::uint16_t, std::uint16_t> sizes[] = {{1, 1}, {3, 5}, {4, 4}, {17, 9}, {8, 2}};
  for (const std::uint16_t format : {FormatDXT1, FormatDXT5}) {
    const std::size_t blockBytes = format == FormatDXT1 ? 8 : 16;
    for (const auto& [width, height] : sizes) {
      SCOPED_TRACE(std::to_string(format) + " " + std::to_string(width) + "x" +
                   std::to_string(height));
      TempDir dir;
      // The writer is given only the blocks that lie fully inside the picture, while the file
      // holds the padded grid. For 17x9 that is 4 * 2 = 8 blocks given and 5 * 3 = 15 in the file;
      // for 3x5 none are given at all.
      const std::string given = Blocks((width / 4u) * (height / 4u), blockBytes);
      base::TFile out = Create(dir / "t.dds");
      image::WriteDds(out, format, width, height, Bytes(given));
      out.Close();
      const std::string file = ReadBack(dir, "t.dds");
      // A reader stops at the top level: later levels, as other writers add them, are ignored.
      const std::string withMips = file + std::string(40, '\x5A');
      for (const std::string* bytes : {&file, &withMips}) {
        const image::TDdsImage dds = *image::ReadDds(Bytes(*bytes), bytes->size()).Dds;
        EXPECT_EQ(dds.Format, format);
        EXPECT_EQ(dds.Width, width);
        EXPECT_EQ(dds.Height, height);
        // The blocks start at byte 128, after the 4-byte signature and the 124-byte header.
        // Comparing with the file without the added bytes shows that those were left out.
        EXPECT_EQ(std::string(dds.Blocks.begin(), dds.Blocks.end()), file.substr(128));
        // Taking the padding off again must give exactly what was handed to the writer.
        const std::vector<std::uint8_t> whole = image::WholeBlocksOf(dds);
        EXPECT_EQ(std::string(whole.begin(), whole.end()), given);
      }
    }
  }
}

// A DDS header as other writers make it: `fourCc` with the FourCC flag, or a DX10 header.
std::string DdsHeader(std::uint32_t width, std::uint32_t height, const std::string& fourCc,
                      std::uint32_t pixelFlags = 4, std::uint32_t caps2 = 0) {
  // Lays out 128 bytes, with height before width. Other tests patch fields by offset, so the order
  // and sizes must stay: flags at 8, level count at 28, pixel format size at 76 and its flags at
  // 80, FourCC at 84, bit count and masks from 88, caps2 at 112. The FourCC must be exactly four
  // characters, or everything after it moves.
  return std::string("DDS ") + Le32(124) + Le32(0x1007) + Le32(height) + Le32(width) + Le32(0) +
         Le32(0) + Le32(0) + std::string(44, '\0') + Le32(32) + Le32(pixelFlags) + fourCc +
         std::string(20, '\0') + Le32(0x1000) + Le32(caps2) + std::string(12, '\0');
}

std::string Dx10(std::uint32_t dxgi, std::uint32_t dimension = 3, std::uint32_t misc = 0,
                 std::uint32_t arraySize = 1) {
  // Twenty bytes that follow the 128 of the main header when the FourCC is DX10. The defaults
  // describe one plain 2D picture, and the error cases change one argument at a time.
  return Le32(dxgi) + Le32(dimension) + Le32(misc) + Le32(arraySize) + Le32(0);
}

TEST(ReadDdsTest, ReadsTheDx10HeaderOfBc1AndBc3) {
  const struct {
    std::uint32_t Dxgi;
    std::uint16_t Format;
  } cases[] = {{71, FormatDXT1}, {72, FormatDXT1}, {77, FormatDXT5}, {78, FormatDXT5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Dxgi);
    // A width of 5 needs a second, partly covered column of blocks, so the file holds 2 x 1
    // blocks.
    const std::string blocks = Blocks(2 * 1, c.Format == FormatDXT1 ? 8 : 16);
    const std::string file = DdsHeader(5, 4, "DX10") + Dx10(c.Dxgi) + blocks;
    const image::TDdsImage dds = *image::ReadDds(Bytes(file), file.size()).Dds;
    EXPECT_EQ(dds.Format, c.Format);
    EXPECT_EQ(std::string(dds.Blocks.begin(), dds.Blocks.end()), blocks);
  }
}

// ---- errors ------------------------------------------------------------------------------------

RaisedError ReadError(TImageFormat format, const std::string& bytes,
                      std::optional<image::TImageSize> expected = std::nullopt) {
  // Reads from memory and hands back what was raised. An empty class name means that nothing was,
  // and the tests use this to check that an input is accepted.
  return CaptureError([&] { image::ReadImage(format, Bytes(bytes), bytes.size(), expected); });
}

// The bytes of a PNG as the writer makes it, for tests that cut or change them. The writer needs a
// file, so the picture takes the way through a temporary directory.
std::string ToolPng(std::uint16_t width, std::uint16_t height) {
  TempDir dir;
  TRaster picture = Picture(width, height);
  base::TFile out = Create(dir / "p.png");
  image::WritePng(out, picture);
  out.Close();
  return dir.Read("p.png");
}

std::string ToolTga(std::uint16_t width, std::uint16_t height) {
  TempDir dir;
  TRaster picture = Picture(width, height);
  base::TFile out = Create(dir / "p.tga");
  image::WriteTga(out, picture);
  out.Close();
  return dir.Read("p.tga");
}

std::string ToolDds(std::uint16_t format, std::uint16_t width, std::uint16_t height) {
  TempDir dir;
  // Only whole blocks are passed on, and the writer pads the rest: 9x7 is given 2 * 1 = 2 blocks.
  const std::string blocks = Blocks((width / 4u) * (height / 4u), format == FormatDXT1 ? 8 : 16);
  base::TFile out = Create(dir / "p.dds");
  image::WriteDds(out, format, width, height, Bytes(blocks));
  out.Close();
  return dir.Read("p.dds");
}

std::string Replaced(std::string bytes, std::size_t at, const std::string& with) {
  // Overwrites in place, so the length and all later offsets stay the same. A replacement given as
  // a plain literal ends at its first zero byte; one that contains zeros needs an explicit length.
  return bytes.replace(at, with.size(), with);
}

// A PNG with another size in its IHDR, the chunk's CRC made to match.
std::string WithIhdrSize(std::string png, std::uint32_t width, std::uint32_t height) {
  // In a PNG the width is at byte 16 and the height at 20, after the signature and the length and
  // type of IHDR.
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  // Covers 17 bytes from offset 12: the 4 of the type and the 13 of the IHDR body. Without a
  // matching CRC at 29 the reader would complain about the checksum and not about the size.
  const auto crc = static_cast<std::uint32_t>(crc32(0, Bytes(png) + 12, 17));
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return png;
}

std::string Flipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
  return bytes;
}

// The pixel DDS files that modders' tools write, each pixel given as B, G, R, A in the bytes and
// layout of its pixel format: read into the same pixels.
TEST(ReadDdsTest, ReadsUncompressedPixelsOfEachLayout) {
  // The two pixels have different values in all four channels, so a swapped channel cannot go
  // unnoticed, and the first one's alpha of 40 tells a real alpha from an assumed 255.
  const TColor pixels[2] = {{10, 20, 30, 40}, {250, 128, 1, 255}};
  // Fills the bit count and the four masks, 20 bytes from offset 88. The flags stay separate from
  // the masks because one case gives an alpha mask without the alpha flag 1 and expects opaque
  // pixels.
  const auto legacy = [](std::uint32_t flags, std::uint32_t bits, std::uint32_t r, std::uint32_t g,
                         std::uint32_t b, std::uint32_t a) {
    return DdsHeader(2, 1, std::string(4, '\0'), flags)
        .replace(88, 20, Le32(bits) + Le32(r) + Le32(g) + Le32(b) + Le32(a));
  };
  const struct {
    const char* Label;
    std::string Header;
    const char* Order;  // the bytes of a pixel: B, G, R, A or X (not read)
    bool Opaque;
  } cases[] = {
      {"legacy BGRA", legacy(0x41, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000), "BGRA", false},
      {"legacy RGBA", legacy(0x41, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000), "RGBA", false},
      {"legacy BGRX, no alpha flag", legacy(0x40, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000), "BGRX",
       true},
      {"legacy BGR of 24 bits", legacy(0x40, 24, 0xFF0000, 0xFF00, 0xFF, 0), "BGR", true},
      {"DX10 R8G8B8A8_UNORM", DdsHeader(2, 1, "DX10") + Dx10(28), "RGBA", false},
      {"DX10 R8G8B8A8_UNORM_SRGB", DdsHeader(2, 1, "DX10") + Dx10(29), "RGBA", false},
      {"DX10 B8G8R8A8_UNORM", DdsHeader(2, 1, "DX10") + Dx10(87), "BGRA", false},
      {"DX10 B8G8R8X8_UNORM", DdsHeader(2, 1, "DX10") + Dx10(88), "BGRX", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    std::string file = c.Header;
    for (const TColor& p : pixels) {
      for (const char* k = c.Order; *k != '\0'; ++k) {
        // The unread byte is written as 0x77, so a reader that took it for alpha would give 119
        // where 255 is expected.
        file += static_cast<char>(*k == 'B'   ? p.B
                                  : *k == 'G' ? p.G
                                  : *k == 'R' ? p.R
                                  : *k == 'A' ? p.A
                                              : 0x77);
      }
    }
    const image::TImage read = image::ReadImage(TImageFormat::Dds, Bytes(file), file.size());
    ASSERT_TRUE(read.Raster);
    EXPECT_FALSE(read.Dds);
    // Pixels stored plainly are not reported as decoded from a block format, unlike the DXT3
    // pictures below, which name their source.
    EXPECT_EQ(read.DecodedFrom, nullptr);
    ASSERT_EQ(read.Raster->Width(), 2);
    for (int x = 0; x < 2; ++x) {
      const TColor got = read.Raster->Row(0)[x];
      EXPECT_EQ(got.B, pixels[x].B);
      EXPECT_EQ(got.G, pixels[x].G);
      EXPECT_EQ(got.R, pixels[x].R);
      EXPECT_EQ(got.A, c.Opaque ? 255 : pixels[x].A);
    }
    // With one byte less the last pixel is incomplete, and the file must be refused, not filled
    // up.
    EXPECT_EQ(ReadError(TImageFormat::Dds, file.substr(0, file.size() - 1)).Message,
              "DDS is truncated");
  }
}

// DXT3: DXT5's colour half and 4 bits of alpha a pixel, 15 -> 255; the block of a 5x3 picture's
// partly covered column is read for its covered pixels.
TEST(ReadDdsTest, DecodesDxt3) {
  // Alpha: row 0 0, 1, 2, 15; the other rows 8. Colours: 0xF800 and 0x001F, indices 0, 1, 2, 3 in
  // row 0 (red, blue, 2/3 red + 1/3 blue, 1/3 red + 2/3 blue), 0 elsewhere.
  const std::string block = std::string("\x10\xF2", 2) + std::string(6, '\x88') + Le16(0xF800) +
                            Le16(0x001F) + std::string("\xE4\x00\x00\x00", 4);
  for (const char* fourCc : {"DXT3", "DX10"}) {
    SCOPED_TRACE(fourCc);
    const std::string file =
        DdsHeader(5, 3, fourCc) + (std::string(fourCc) == "DX10" ? Dx10(74) : "") + block + block;
    const image::TImage read = image::ReadImage(TImageFormat::Dds, Bytes(file), file.size());
    ASSERT_TRUE(read.Raster);
    EXPECT_STREQ(read.DecodedFrom, "DXT3");
    const TColor* row = read.Raster->Row(0);
    // Each 4-bit alpha is multiplied by 17, so 2 gives 34 and 15 gives 255. Within a byte the
    // lower half belongs to the left pixel: 0x10 is 0, then 1.
    const std::uint8_t alphas[4] = {0, 17, 34, 255};
    // The five red bits of 0xF800 are shifted up without filling the low bits, so full red is 248
    // and not 255. The mixed colours divide with the fraction cut off: 496 / 3 = 165 and 248 / 3 =
    // 82.
    const std::uint8_t reds[4] = {248, 0, (2 * 248 + 0) / 3, 248 / 3};
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(row[x].A, alphas[x]) << x;
      EXPECT_EQ(row[x].R, reds[x]) << x;
    }
    // Column 4 is the only covered column of the second block, and row 2 lies in the part with
    // alpha 8 and index 0: 8 * 17 = 0x88, and the plain first colour.
    EXPECT_EQ(read.Raster->Row(2)[4].A, 0x88);
    EXPECT_EQ(read.Raster->Row(2)[4].R, 248);
  }
}

TEST(ReadImageTest, RefusesEveryCutOfAFile) {
  const struct {
    TImageFormat Format;
    std::string File;
  } files[] = {
      {TImageFormat::Png, ToolPng(9, 7)},
      {TImageFormat::Png, MakePng({"", PNG_COLOR_TYPE_PALETTE, 4, true, true}, 9, 7).File},
      {TImageFormat::Tga, ToolTga(9, 7)},
      {TImageFormat::Tga, MakeTga({"", 10, 24, 0x20, "id"}, RunsPicture(9, 7)).File},
      {TImageFormat::Dds, ToolDds(FormatDXT1, 9, 7)},
      {TImageFormat::Dds, ToolDds(FormatDXT5, 4, 4)},
  };
  for (const auto& f : files) {
    const std::string name = std::string(image::InfoOf(f.Format).Name);
    // The whole file has to read without an error first; otherwise the errors of its cuts would
    // prove nothing.
    ASSERT_EQ(ReadError(f.Format, f.File).ClassName, "") << name;
    // From an empty file to one that lacks a single byte. Even a cut inside the signature must be
    // called truncated, not corrupt.
    for (std::size_t cut = 0; cut < f.File.size(); ++cut) {
      SCOPED_TRACE(name + " cut at " + std::to_string(cut));
      const RaisedError e = ReadError(f.Format, f.File.substr(0, cut));
      ASSERT_EQ(e.ClassName, "Exception");
      EXPECT_EQ(e.Message, name == "png"   ? "PNG is truncated"
                           : name == "tga" ? "TGA is truncated"
                                           : "DDS is truncated");
    }
  }
}

// Most cases change one field of a file that is otherwise well formed, so that the expected
// message can come only from that field. The offsets are those of the formats: in a TGA byte 1 is
// the colour map type, 2 the image type and 16 the bits a pixel; in a PNG byte 29 starts the CRC
// of IHDR.
TEST(ReadImageTest, RaisesTheRightErrorForEachBrokenImage) {
  const std::string png = ToolPng(6, 4);
  const std::string tga = ToolTga(6, 4);
  const std::string dds = ToolDds(FormatDXT5, 8, 4);
  const std::string tgaRle = MakeTga({"", 10, 32, 0, ""}, Picture(6, 4)).File;
  const struct {
    const char* Label;
    TImageFormat Format;
    std::string Bytes;
    std::string Message;
  } cases[] = {
      {"not a PNG", TImageFormat::Png, tga, "PNG is corrupt: Not a PNG file"},
      {"IHDR CRC", TImageFormat::Png, Flipped(png, 29), "PNG is corrupt: IHDR: CRC error"},
      {"IDAT byte", TImageFormat::Png, Flipped(png, png.find("IDAT") + 6),
       "PNG is corrupt: IDAT: CRC error"},
      {"PNG wider than a raster", TImageFormat::Png,
       MakePng({"", PNG_COLOR_TYPE_GRAY, 1, false, false}, 70000, 1).File,
       "Image is 70000x1, larger than 65535x65535"},
      {"PNG wider than libpng's own limit", TImageFormat::Png, WithIhdrSize(png, 2000000000, 3),
       "Image is 2000000000x3, larger than 65535x65535"},
      {"colour-mapped TGA", TImageFormat::Tga, Replaced(tga, 1, "\x01\x01"),
       "TGA type 1 is not supported"},
      {"true-colour TGA with a colour map", TImageFormat::Tga, Replaced(tga, 1, "\x01"),
       "TGA with a colour map is not supported"},
      {"TGA type 0", TImageFormat::Tga, Replaced(tga, 2, std::string(1, '\0')),
       "TGA type 0 is not supported"},
      {"TGA of 12 bits", TImageFormat::Tga, Replaced(tga, 16, "\x0C"),
       "TGA of 12 bits a pixel is not supported"},
      {"grey TGA of 32 bits", TImageFormat::Tga, Replaced(tga, 2, "\x03"),
       "TGA of 32 bits a pixel is not supported"},
      {"TGA RLE cut in its last packet", TImageFormat::Tga, tgaRle.substr(0, tgaRle.size() - 1),
       "TGA is truncated"},
      {"no DDS signature", TImageFormat::Dds, png, "DDS is corrupt: no DDS signature"},
      {"DDS header size", TImageFormat::Dds, Replaced(dds, 4, Le32(120)),
       "DDS is corrupt: header size is not 124"},
      {"DDS pixel format size", TImageFormat::Dds, Replaced(dds, 76, Le32(24)),
       "DDS is corrupt: pixel format size is not 32"},
      {"BC5", TImageFormat::Dds, Replaced(dds, 84, "ATI2"),
       "DDS is BC5, which this tool cannot read"},
      {"another FourCC", TImageFormat::Dds, Replaced(dds, 84, "YUY2"),
       "DDS is FourCC \"YUY2\", which this tool cannot read"},
      {"a D3DFMT code", TImageFormat::Dds, Replaced(dds, 84, Le32(113)),
       "DDS is D3DFMT 113, which this tool cannot read"},
      {"RGB of no bits", TImageFormat::Dds, Replaced(dds, 80, Le32(0x41)),
       "DDS is 0-bit RGB, which this tool cannot read"},
      {"RGB of 16 bits", TImageFormat::Dds,
       DdsHeader(4, 4, std::string(4, '\0'), 0x40)
           .replace(88, 16, Le32(16) + Le32(0xF800) + Le32(0x07E0) + Le32(0x001F)),
       "DDS is 16-bit RGB, which this tool cannot read"},
      {"RGB masks of half bytes", TImageFormat::Dds,
       DdsHeader(4, 4, std::string(4, '\0'), 0x41)
           .replace(88, 20, Le32(32) + Le32(0xFF0000) + Le32(0xFF00) + Le32(0xFF) + Le32(0xF0)),
       "DDS is 32-bit RGB of masks other than whole bytes, which this tool cannot read"},
      {"luminance", TImageFormat::Dds, Replaced(dds, 80, Le32(0x20000)),
       "DDS is luminance, which this tool cannot read"},
      {"no pixel format", TImageFormat::Dds, Replaced(dds, 80, Le32(0)),
       "DDS is a pixel format of flags 0, which this tool cannot read"},
      {"DX10 BC7", TImageFormat::Dds, DdsHeader(4, 4, "DX10") + Dx10(98) + Blocks(1, 16),
       "DDS is BC7, which this tool cannot read"},
      {"DX10 half floats", TImageFormat::Dds, DdsHeader(4, 4, "DX10") + Dx10(10) + Blocks(8, 16),
       "DDS is R16G16B16A16, which this tool cannot read"},
      {"DX10 array", TImageFormat::Dds, DdsHeader(4, 4, "DX10") + Dx10(71, 3, 0, 2) + Blocks(2, 8),
       "DDS is not a single 2D picture"},
      {"DX10 cube", TImageFormat::Dds, DdsHeader(4, 4, "DX10") + Dx10(71, 3, 4) + Blocks(6, 8),
       "DDS is not a single 2D picture"},
      {"DX10 cut", TImageFormat::Dds, DdsHeader(4, 4, "DX10") + Le32(71), "DDS is truncated"},
      {"cube map", TImageFormat::Dds, DdsHeader(4, 4, "DXT1", 4, 0xFE00) + Blocks(6, 8),
       "DDS is not a single 2D picture"},
      {"volume", TImageFormat::Dds, DdsHeader(4, 4, "DXT1", 4, 0x200000) + Blocks(2, 8),
       "DDS is not a single 2D picture"},
      {"DDS width 0", TImageFormat::Dds, DdsHeader(0, 4, "DXT1"),
       "DDS is corrupt: width or height 0"},
      {"DDS wider than a raster", TImageFormat::Dds, DdsHeader(65536, 4, "DXT1"),
       "Image is 65536x4, larger than 65535x65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const RaisedError e = ReadError(c.Format, c.Bytes);
    EXPECT_EQ(e.ClassName, "Exception");
    // The whole message is compared, including the numbers and names put into it, so changing the
    // wording in a reader means changing this table.
    EXPECT_EQ(e.Message, c.Message);
  }
}

TEST(ReadImageTest, RefusesAnotherSizeThanTheTexturesBeforeDecoding) {
  // The pictures below are 64x32, so only the height is wrong: a check of the width alone would
  // let them pass.
  const image::TImageSize texture{64, 64};
  const struct {
    TImageFormat Format;
    std::string Bytes;
  } cases[] = {
      {TImageFormat::Png, ToolPng(64, 32)},
      {TImageFormat::Tga, ToolTga(64, 32)},
      {TImageFormat::Dds, ToolDds(FormatDXT1, 64, 32)},
      // Only the header is whole: the size is refused before the pixels would be found missing.
      {TImageFormat::Png, ToolPng(64, 32).substr(0, ToolPng(64, 32).find("IDAT") + 4)},
      {TImageFormat::Tga, ToolTga(64, 32).substr(0, 18)},
      {TImageFormat::Dds, ToolDds(FormatDXT1, 64, 32).substr(0, 128)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(image::InfoOf(c.Format).Name) + " " + std::to_string(c.Bytes.size()));
    const RaisedError e = ReadError(c.Format, c.Bytes, texture);
    EXPECT_EQ(e.ClassName, "Exception");
    EXPECT_EQ(e.Message, "Image is 64x32, texture is 64x64");
  }
  // An expected size is quoted as given, even one no texture can have.
  EXPECT_EQ(ReadError(TImageFormat::Png, ToolPng(64, 64), image::TImageSize{65600, 64}).Message,
            "Image is 64x64, texture is 65600x64");
  // The check can also be called by itself: the image's size comes first, then the texture's width
  // and height, with the same wording as from the readers.
  EXPECT_EQ(CaptureError([] {
              image::RequireImageSize({64, 32}, 64, 64);
            }).Message,
            "Image is 64x32, texture is 64x64");
  EXPECT_EQ(CaptureError([] { image::RequireImageSize({64, 64}, 64, 64); }).ClassName, "");
  // The first argument is the format of the DDS, the second that of the texture; changing their
  // order would turn the message round.
  EXPECT_EQ(CaptureError([] { image::RequireDdsFormat(FormatDXT1, FormatDXT5); }).Message,
            "DDS is DXT1, texture is DXT5");
  EXPECT_EQ(CaptureError([] { image::RequireDdsFormat(FormatDXT5, FormatDXT5); }).ClassName, "");
}

// The bytes this process has read through read(2) and its kin so far.
std::uint64_t BytesReadSoFar() {
  // The counter covers the whole process, so only the difference between two calls means anything,
  // and that difference includes reading this file itself.
  const std::string io = testing_support::ReadFileBytes("/proc/self/io");
  const std::size_t at = io.find("rchar: ");
  // The number starts after the 7 characters of the label and ends at the line break. Without the
  // label both calls give 0, and then only the file position bounds the reader.
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// Each image followed by a gigabyte of sparse zeros, as files travel in archives: read from the
// file, it gives what its bytes alone give, and the reader stops at its end (IEND, the last pixel,
// the last level taken), reading a few bytes past it at most; a gigabyte-long ancillary chunk of a
// PNG is passed over by seeking, not read.
TEST(ReadImageTest, ReadsNoFurtherThanThePictureCanNeed) {
  const std::string png = ToolPng(64, 64);
  // The position of the chunk's length field, 4 bytes before its type, so another chunk can be put
  // in front of it whole.
  const std::size_t idat = png.find("IDAT") - 4;
  std::string dds = ToolDds(FormatDXT1, 16, 16);  // and a chain of 8x8, 4x4, 2x2, 1x1 after it
  // Announces a chain of five levels, 16x16 to 1x1, since the file as written holds only the top
  // one. Both replacements keep the length.
  dds.replace(8, 4, Le32(0xA1007)).replace(28, 4, Le32(5));
  const std::string levels = Blocks(4 + 1 + 1 + 1, 8);
  // Stored with an ID of 2 bytes and 3 bytes a pixel. The furthest point allowed in the table
  // counts 4 bytes a pixel, which is the worst case of one packet header for each: 18 + 2 + 61 * 9
  // * 4 = 2216.
  const std::string rle = MakeTga({"", 10, 24, 0x20, "id"}, RunsPicture(61, 9)).File;
  // 2 to the power of 30, or 0x40000000, the same number as the length bytes of the tEXt chunk in
  // the table: the hole is exactly that chunk's body.
  constexpr std::uint64_t Gigabyte = std::uint64_t{1} << 30;
  const struct {
    const char* Label;
    TImageFormat Format;
    std::string Head;        // the image's bytes, or those before a hole in it
    std::uint64_t Hole = 0;  // a sparse run of zero bytes in the middle of the image
    std::string Tail;        // the image's bytes after the hole
    std::size_t End;         // where the picture's bytes end; 0: at the tail's end
    std::size_t Most = 0;    // RLE: the furthest the reader may go, reading in pieces
    std::size_t DdsLevels = 1;
  } cases[] = {
      {"PNG", TImageFormat::Png, png, 0, "", png.size()},
      {"PNG with a gigabyte of tEXt", TImageFormat::Png,
       png.substr(0, idat) + std::string("\x40\x00\x00\x00", 4) + "tEXt", Gigabyte,
       std::string(4, '\0') + png.substr(idat), 0},
      {"TGA", TImageFormat::Tga, ToolTga(64, 64), 0, "", 18 + 64 * 64 * 4},
      {"TGA, RLE", TImageFormat::Tga, rle, 0, "", rle.size(), 18 + 2 + 61 * 9 * 4},
      {"DDS, the top level taken", TImageFormat::Dds, dds + levels, 0, "", 128 + 4 * 4 * 8},
      {"DDS, every level taken", TImageFormat::Dds, dds + levels, 0, "", 128 + 16 * 8 + 7 * 8, 0,
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    TempDir dir;
    const std::string path = dir.Write("image", c.Head);
    // Opened again without O_TRUNC, so that the head just written stays.
    base::TFile out(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(out.IsOpen());
    std::uint64_t size = c.Head.size();
    if (c.Hole > 0) {
      // Writing past the end leaves a gap that reads as zeros and takes no space on file systems
      // with sparse files.
      size += c.Hole;
      ASSERT_EQ(::pwrite(out.Fd(), c.Tail.data(), c.Tail.size(), static_cast<off_t>(size)),
                static_cast<ssize_t>(c.Tail.size()));
      size += c.Tail.size();
    }
    const std::uint64_t end = c.Hole > 0 ? size : c.End;
    // Where no limit is given it equals the end, so the two checks on the position together demand
    // that the reader stops exactly there.
    const std::uint64_t most = c.Most > 0 ? c.Most : end;
    // Makes the file longer by a gigabyte of zeros behind the picture; a reader that went to the
    // end of the file would show in both measures.
    ASSERT_EQ(::ftruncate(out.Fd(), static_cast<off_t>(size + Gigabyte)), 0);
    out.Close();

    base::TFile in = base::TFile::OpenForReading(path);
    // Taken after the file is opened and directly before the read, so that the difference covers
    // little else.
    const std::uint64_t before = BytesReadSoFar();
    image::TImage read = image::ReadImage(c.Format, in, std::nullopt, c.DdsLevels);
    const std::uint64_t readBytes = BytesReadSoFar() - before;
    // Asks where the reader left the descriptor. Bytes read ahead have to be given back by
    // seeking, or the position would lie past the end of the picture.
    const auto position = static_cast<std::uint64_t>(::lseek(in.Fd(), 0, SEEK_CUR));
    EXPECT_GE(position, end);
    EXPECT_LE(position, most);
    // The hole counts in the position but not in the bytes read, since it is to be skipped by
    // seeking.
    EXPECT_LE(readBytes, most - c.Hole + 4096) << "bytes read (and /proc/self/io read once)";
    // The picture without anything around it. For the file with the hole that is the original PNG,
    // as a text chunk adds nothing to the pixels.
    const std::string whole = c.Hole > 0 ? png : c.Head.substr(0, c.End);
    image::TImage wanted =
        image::ReadImage(c.Format, Bytes(whole), whole.size(), std::nullopt, c.DdsLevels);
    if (read.Raster) {
      ASSERT_TRUE(wanted.Raster);
      EXPECT_EQ(TopDown(*read.Raster), TopDown(*wanted.Raster));
    } else {
      ASSERT_TRUE(read.Dds && wanted.Dds);
      EXPECT_EQ(read.Dds->Blocks, wanted.Dds->Blocks);
      EXPECT_EQ(read.Dds->Levels, c.DdsLevels);
    }
  }
  // IDAT data past what the pixels can need (zlib's bound of a 64x64 picture's rows and some
  // slack) is refused as it comes, unread.
  TempDir dir;
  // Announces 0x100000 bytes of image data, about a million, where the rows of a 64x64 picture
  // with 4 bytes a pixel take 64 * (1 + 256) = 16448 before compression.
  const std::string bloated = png.substr(0, idat) + std::string("\x00\x10\x00\x00", 4) + "IDAT";
  const std::string path = dir.Write("bloated.png", bloated);
  // Extends the file with zeros so that all the announced data is present: the error must come
  // from the amount and not from a file that ends early.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(Gigabyte)), 0);
  base::TFile in = base::TFile::OpenForReading(path);
  EXPECT_EQ(CaptureError([&] { image::ReadImage(TImageFormat::Png, in); }).Message,
            "PNG is corrupt: more image data than the picture can need");
}

TEST(ReadImageTest, ReadsAFileFromItsPositionToItsEnd) {
  TempDir dir;
  const std::string dds = ToolDds(FormatDXT1, 8, 8);
  dir.Write("t.dds", "junk" + dds);
  base::TFile in = base::TFile::OpenForReading(dir / "t.dds");
  // Four bytes are skipped before the call. A reader that went back to the start would find the
  // junk in place of the signature.
  ASSERT_EQ(::lseek(in.Fd(), 4, SEEK_SET), 4);
  const image::TImage read = image::ReadImage(TImageFormat::Dds, in);
  ASSERT_TRUE(read.Dds);
  EXPECT_EQ(std::string(read.Dds->Blocks.begin(), read.Dds->Blocks.end()), dds.substr(128));

  // A pipe has no size to go by.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::TFile readEnd(fds[0]);
  {
    // The inner scope ends the write end before the reading begins, so the pipe has an end; with a
    // writer still open, a read past the data would wait for more.
    base::TFile writeEnd(fds[1]);
    // Nobody reads yet, so the write has to fit in the pipe's buffer; an 8x8 DXT1 file is only 128
    // + 4 * 8 = 160 bytes.
    ASSERT_EQ(::write(writeEnd.Fd(), dds.data(), dds.size()), static_cast<ssize_t>(dds.size()));
  }
  const image::TImage piped = image::ReadImage(TImageFormat::Dds, readEnd);
  ASSERT_TRUE(piped.Dds);
  EXPECT_EQ(piped.Dds->Blocks, read.Dds->Blocks);
}

}  // namespace
