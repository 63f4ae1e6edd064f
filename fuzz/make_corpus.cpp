// Writes the seed corpus of the fuzz targets: fuzz_make_corpus DIR fills DIR/catalogue,
// DIR/export, DIR/images, DIR/options and DIR/run with small sound inputs and one of each
// malformed shape.

#include <png.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file.h"
#include "cli/settings.h"
#include "dxt_encoder.h"
#include "image/dds.h"
#include "image/png.h"
#include "image/raster.h"
#include "image/texture.h"
#include "support/bytes.h"
#include "support/cache_writer.h"

namespace {

using testing_support::FormatDXT1;
using testing_support::FormatDXT5;
using testing_support::Le16;
using testing_support::Le32;
using testing_support::Listed;
using testing_support::TDataFileBuilder;
using testing_support::TFixtureTexture;
using testing_support::TFragmentRecord;
using testing_support::TPayloadFault;

// A gradient with a few transparent texels, so both colour modes and the alpha table occur.
std::vector<std::uint8_t> Pixels(int width, int height) {
  // The first operand is widened to size_t, so the whole product is computed in that type. Texels
  // are stored row by row, four bytes each.
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &bgra[4 * (static_cast<std::size_t>(y) * width + x)];
      // Runs from 0 in the first column to 255 in the last: at width 8, x = 3 gives 765 / 7 = 109.
      // A width of 1 divides by 1 instead of 0, and the row ramp below does the same for height.
      p[0] = static_cast<std::uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
      // Wraps modulo 256, so this channel jumps where the two ramps are smooth: x + y = 6 gives
      // 222, x + y = 7 gives 259, stored as 3.
      p[2] = static_cast<std::uint8_t>((x + y) * 37);
      // Alpha is 0 or lies between 64 and 240, never 255. A 4x4 picture gets three transparent
      // texels, at (0,0), (3,1) and (1,2), so even a single block mixes both kinds.
      p[3] = static_cast<std::uint8_t>((x + 2 * y) % 5 == 0 ? 0 : 64 + 16 * ((x + y) % 12));
    }
  }
  return bgra;
}

// The blocks of a picture of width x height: only whole 4x4 blocks are stored.
std::string Blocks(std::uint16_t format, int width, int height) {
  // Integer division drops the partial blocks: 10x6 becomes 8x4, which is two blocks, and 3x2
  // becomes 0x0.
  const int w = width / 4 * 4;
  const int h = height / 4 * 4;
  // Pictures without a whole block, such as 3x2 or 0x0, have an empty payload and never reach the
  // encoder.
  if (w == 0 || h == 0) return std::string();
  // The gradient is drawn for the rounded size, so it spans w x h and is not a crop of a width x
  // height gradient.
  return format == FormatDXT5 ? tools::EncodeDXT5(Pixels(w, h), w, h)
                              : tools::EncodeDXT1(Pixels(w, h), w, h);
}

// Writes each seed to root/target/name and keeps the totals that main prints at the end.
class TCorpus {
 public:
  // The folder is made from root_, because the parameter has been moved from by then. Only the
  // last level is created, so the parent of DIR has to exist.
  explicit TCorpus(std::string root) : root_(std::move(root)) { MakeDir(root_); }

  // The path is built from target and name alone, so a name must be unique within its target. The
  // totals count calls, not distinct paths.
  void Add(const std::string& target, const std::string& name, const std::string& bytes) {
    const std::string dir = root_ + "/" + target;
    MakeDir(dir);
    testing_support::WriteFile(dir + "/" + name, bytes);
    ++files_;
    bytes_ += bytes.size();
  }
  int Files() const { return files_; }
  std::size_t Bytes() const { return bytes_; }

 private:
  // The result is ignored because Add calls this for every seed, and from the second one on the
  // folder already exists.
  static void MakeDir(const std::string& dir) { ::mkdir(dir.c_str(), 0755); }
  std::string root_;
  int files_ = 0;
  std::size_t bytes_ = 0;
};

// The catalogue of entries whose fragments are all given.
std::string Catalogue(const std::vector<TFixtureTexture>& entries,
                      std::optional<std::int32_t> count = {}) {
  // The builder stays empty because the entries bring their own fragment records. A count left out
  // is passed on as an empty optional, so 0 and negative values remain usable as real counts.
  TDataFileBuilder none;
  return testing_support::EncodeCatalogue(entries, none, count);
}

// A texture of the corpus's picture, its payload `cut` bytes short of the blocks when asked; a
// format other than FormatDXT5 gets FormatDXT1 blocks.
TFixtureTexture Texture(const std::string& name, std::uint16_t format, std::uint16_t width,
                        std::uint16_t height, TPayloadFault fault = TPayloadFault::None,
                        std::size_t cut = 0) {
  TFixtureTexture t;
  t.Name = name;
  t.Format = format;
  t.Width = width;
  t.Height = height;
  // t.Format keeps the value asked for, so a texture of format 0x206 declares that format over
  // ordinary DXT1 blocks.
  t.Blocks = Blocks(format == FormatDXT5 ? FormatDXT5 : FormatDXT1, width, height);
  // A cut as large as the payload or larger leaves it empty; a plain subtraction would wrap
  // around. An 8x8 DXT1 texture has 4 blocks of 8 bytes, so a cut of 8 leaves 24 of 32 bytes.
  t.Blocks.resize(t.Blocks.size() > cut ? t.Blocks.size() - cut : 0);
  t.Fault = fault;
  return t;
}

// A catalogue and its data file, each texture with one fragment; payloads start past offset 0.
testing_support::TCacheFiles MakeCache(const std::vector<TFixtureTexture>& textures) {
  return testing_support::BuildCache(textures, "pad");
}

// fuzz_run's input: the catalogue's length with the options in its high bits, the catalogue, the
// data file.
constexpr std::uint32_t RunNoAlpha = 0x80000000u;
// The options take the top five bits, 31 down to 27, which leaves 27 bits for the catalogue's
// length. A new option bit would halve the longest catalogue that can be expressed.
constexpr std::uint32_t RunPng = 0x20000000u;
constexpr std::uint32_t RunDds = 0x40000000u;
constexpr std::uint32_t RunDir = 0x10000000u;
constexpr std::uint32_t RunMatch = 0x08000000u;

// The catalogue must stay below 2^27 bytes, or its length would run into the option bits. The data
// file needs no length of its own, being whatever follows the catalogue.
std::string RunInput(const testing_support::TCacheFiles& cache, std::uint32_t options = 0) {
  const auto length = static_cast<std::uint32_t>(cache.Catalogue.size());
  return Le32(length | options) + cache.Catalogue + cache.Data;
}

// fuzz_export's input: the fields, the flag byte, the data file.
std::string ExportInput(std::uint16_t format, const TFragmentRecord& f, std::uint16_t width,
                        std::uint16_t height, std::uint8_t flags, const std::string& data) {
  // These fields add up to 2 + 4 + 4 + 4 + 2 + 2 + 1 = 19 bytes, the HeaderSize of the export
  // target. Order and widths have to match what LLVMFuzzerTestOneInput reads there, or each later
  // field is read from the wrong place.
  return Le16(format) + Le32(f.Offset) + Le32(f.PackedSize) + Le32(f.UnpackedSize) + Le16(width) +
         Le16(height) + std::string(1, static_cast<char>(flags)) + data;
}

// Only the fragment records a and b are taken from the builder; its bytes are never written, since
// a catalogue seed has no data file.
void WriteCatalogues(TCorpus& corpus) {
  TDataFileBuilder data;
  const TFragmentRecord a = data.AddPayload(Blocks(FormatDXT1, 4, 4));
  const TFragmentRecord b = data.AddPayload(Blocks(FormatDXT5, 8, 4));
  // A copy, so that a itself stays valid for the sound entries and only this record has the other
  // type.
  TFragmentRecord wrongType = a;
  wrongType.Type = 2;

  // The declared count is set apart from the list of fragments, which lets a catalogue claim a
  // number that its records don't bear out.
  TFixtureTexture negativeFragments = Listed("neg", FormatDXT1, 4, 4, {});
  negativeFragments.FragmentCount = -1;
  // One real record under a claim of 2^31 - 1, the largest signed 32-bit value: a reader that
  // reserved memory by the claim would ask for gigabytes.
  TFixtureTexture hugeFragments = Listed("many", FormatDXT1, 4, 4, {a});
  hugeFragments.FragmentCount = 0x7FFFFFFF;
  // The same two extremes for the name: a length far beyond the bytes that follow, then a negative
  // one.
  TFixtureTexture hugeName = Listed("x", FormatDXT1, 4, 4, {});
  hugeName.NameLength = 0x7FFFFFFF;
  TFixtureTexture negativeName = Listed("", FormatDXT1, 4, 4, {a});
  negativeName.NameLength = -5;

  // Kept in a variable because it serves twice, whole as two_textures and without its last 7 bytes
  // as truncated.
  const std::string sound =
      Catalogue({Listed("first", FormatDXT1, 4, 4, {a}), Listed("second", FormatDXT5, 8, 4, {b})});
  const struct {
    const char* Name;
    // A std::string, since the contents hold zero bytes. Literals with a zero inside are built
    // with an explicit length for the same reason: "zero\0byte" is 9 bytes and would otherwise end
    // after 4.
    std::string Bytes;
  } cases[] = {
      {"empty", Catalogue({})},
      {"two_textures", sound},
      {"odd_size", Catalogue({Listed("odd", FormatDXT5, 10, 6, {b})})},
      {"no_fragments", Catalogue({Listed("bare", FormatDXT1, 4, 4, {})})},
      {"several_fragments", Catalogue({Listed("layers", FormatDXT1, 8, 4, {a, b, a})})},
      {"odd_names", Catalogue({Listed(std::string("zero\0byte", 9), FormatDXT1, 4, 4, {a}),
                               Listed("\xC3\xA9\xFF", FormatDXT1, 4, 4, {a}),
                               Listed("", FormatDXT1, 4, 4, {a})})},
      {"wrong_type", Catalogue({Listed("t", FormatDXT1, 4, 4, {a, wrongType})})},
      {"negative_count", Catalogue({}, -1)},
      {"negative_fragments", Catalogue({negativeFragments})},
      {"negative_name_length", Catalogue({negativeName})},
      {"huge_count", Catalogue({Listed("only", FormatDXT1, 4, 4, {a})}, 0x7FFFFFFF)},
      {"huge_fragments", Catalogue({hugeFragments})},
      {"huge_name", Catalogue({hugeName})},
      {"truncated", sound.substr(0, sound.size() - 7)},
      {"short_count", std::string("\x01\x00", 2)},
  };
  for (const auto& c : cases) corpus.Add("catalogue", c.Name, c.Bytes);
}

void WriteExports(TCorpus& corpus) {
  struct TCase {
    const char* Name;
    std::uint16_t Format;
    std::uint16_t Width;
    std::uint16_t Height;
    // Separate from Format so that the unsupported 0x206 can still come with a payload of real
    // blocks.
    std::uint16_t BlockFormat;  // what the payload holds
    TPayloadFault Fault;
    // The bits of the export target's flag byte: 1 NoAlpha, 2 an old output file, 4 output onto
    // the data file. A 3 sets the first two together.
    std::uint8_t Flags;
    int Cut;  // bytes dropped from the blocks
  };
  // Two of the broken payloads, bad_deflate and short_payload, also set flag 2, so the target
  // checks that a failed export leaves the old output as it was.
  const TCase cases[] = {
      {"dxt1", FormatDXT1, 8, 8, FormatDXT1, TPayloadFault::None, 0, 0},
      {"dxt5", FormatDXT5, 12, 4, FormatDXT5, TPayloadFault::None, 0, 0},
      {"dxt1_noalpha", FormatDXT1, 8, 4, FormatDXT1, TPayloadFault::None, 1, 0},
      {"dxt5_noalpha_old_output", FormatDXT5, 4, 8, FormatDXT5, TPayloadFault::None, 3, 0},
      {"odd_size", FormatDXT1, 10, 6, FormatDXT1, TPayloadFault::None, 0, 0},
      {"tiny", FormatDXT5, 3, 2, FormatDXT5, TPayloadFault::None, 0, 0},
      {"output_is_data", FormatDXT1, 4, 4, FormatDXT1, TPayloadFault::None, 4, 0},
      {"wrong_header", FormatDXT1, 4, 4, FormatDXT1, TPayloadFault::WrongHeader, 0, 0},
      {"bad_deflate", FormatDXT1, 4, 4, FormatDXT1, TPayloadFault::BadDeflate, 2, 0},
      {"cut_short", FormatDXT5, 8, 8, FormatDXT5, TPayloadFault::CutShort, 0, 0},
      {"unsupported_format", 0x206, 4, 4, FormatDXT1, TPayloadFault::None, 0, 0},
      {"short_payload", FormatDXT5, 8, 8, FormatDXT5, TPayloadFault::None, 2, 16},
  };
  for (const TCase& c : cases) {
    TDataFileBuilder data;
    // Two bytes ahead of the payload keep it from starting at offset 0, so the Offset field
    // matters.
    data.AddBytes("..");
    std::string blocks = Blocks(c.BlockFormat, c.Width, c.Height);
    // Cut must not exceed the size of the blocks, or the subtraction wraps. The one case that uses
    // it drops 16 bytes, a single DXT5 block, from 64 and leaves 48.
    blocks.resize(blocks.size() - static_cast<std::size_t>(c.Cut));
    const TFragmentRecord f = data.AddPayload(blocks, 6, c.Fault);
    corpus.Add("export", c.Name,
               ExportInput(c.Format, f, c.Width, c.Height, c.Flags, data.Bytes()));
  }
  // Fields that point past the data or ask for sizes the reader refuses.
  TDataFileBuilder data;
  // One sound record is the base; each copy below changes a single field, so every seed has one
  // thing wrong over the same data file.
  const TFragmentRecord f = data.AddPayload(Blocks(FormatDXT1, 4, 4));
  TFragmentRecord past = f;
  past.Offset = 0x1000;
  TFragmentRecord hugePacked = f;
  hugePacked.PackedSize = 0x80000000u;
  TFragmentRecord hugeUnpacked = f;
  // This is the first value the export target doesn't clamp to its 64 MiB limit, so it reaches
  // ExportTexture unchanged.
  hugeUnpacked.UnpackedSize = 0x80000000u;
  TFragmentRecord empty = f;
  // Goes with a 0x0 picture, whose blocks also take 0 bytes, while the record still points at a
  // payload made from one block.
  empty.UnpackedSize = 0;
  corpus.Add("export", "offset_past_end", ExportInput(FormatDXT1, past, 4, 4, 0, data.Bytes()));
  corpus.Add("export", "huge_packed", ExportInput(FormatDXT1, hugePacked, 4, 4, 0, data.Bytes()));
  corpus.Add("export", "huge_unpacked",
             ExportInput(FormatDXT1, hugeUnpacked, 4, 4, 0, data.Bytes()));
  corpus.Add("export", "empty_picture", ExportInput(FormatDXT1, empty, 0, 0, 0, data.Bytes()));
}

// fuzz_options' input: the arguments separated by zero bytes.
std::string ArgumentBytes(const std::vector<std::string>& arguments) {
  std::string bytes;
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    // A separator goes between arguments, not after the last one, so a trailing zero byte means an
    // empty last argument, as in the illegal case. A zero inside an argument would split it in
    // two.
    if (k > 0) bytes += '\0';
    bytes += arguments[k];
  }
  return bytes;
}

void WriteOptions(TCorpus& corpus) {
  const struct {
    const char* Name;
    std::vector<std::string> Arguments;
  } cases[] = {
      {"list", {"-l"}},
      {"group", {"-lan", "-hcat.rtc", "-d", "data.rtc"}},
      {"group_with_value", {"-lne", "name", "-oout.tga"}},
      {"values", {"-h", "a.hdr", "-d", "a.data", "-e", "-l", "-o", "x.tga"}},
      {"end_of_options", {"-l", "--", "-a", "-e", "x"}},
      {"long_forms", {"--list", "--header=h.rtc", "--data", "d.rtc", "--noalpha", "--all"}},
      {"long_prefixes", {"--li", "--exp=n", "--out", "o.tga", "--alpha", "--a"}},
      {"long_errors", {"--", "--list=x", "--nothing", "--e", "--"}},
      {"missing_value", {"-a", "-e"}},
      {"illegal", {"-x", "-:", "-", "plain", ""}},
      {"high_bytes", {"-e\xC3\xA9\xFF", "--data=\x80\x81", "-o", std::string(300, 'o')}},
      {"new_options", {"--format=png", "--match", "ui/*", "--match=*x", "--dir=out", "-a"}},
      {"new_option_errors", {"--format=PNG", "--dir=", "--help=x", "--format"}},
      {"new_names_short", {"--form", "--matc=x", "--di", "--hel", "--at=d.rtc"}},
      {"help_version", {"-l", "--help", "--version"}},
      {"dds_without_alpha", {"-n", "-o", "x.DDS", "-e", "x"}},
      {"dds_output_without_export", {"-a", "-n", "-o", "x.dds"}},
  };
  for (const auto& c : cases) corpus.Add("options", c.Name, ArgumentBytes(c.Arguments));
  // Every option of the table, in its long form and by its letter, with a value it takes.
  for (const cli::TOption& option : cli::Options()) {
    // Takes the first of the choices separated by '|': "a|b" gives "a". Without a '|', find
    // returns npos and substr keeps the whole text.
    const std::string value =
        option.Choices.empty() ? "x" : option.Choices.substr(0, option.Choices.find('|'));
    std::vector<std::string> arguments = {"--" + option.Name};
    // The long form carries its value after '=', the short form as an argument of its own, so both
    // ways of giving a value are covered. An option with letter o and value x yields --NAME=x, -o,
    // x.
    if (!option.Value.empty()) arguments[0] += "=" + value;
    if (option.Letter != 0) arguments.push_back(std::string("-") + option.Letter);
    // Has to come straight after the letter is pushed, because the value belongs to the argument
    // before it.
    if (option.Letter != 0 && !option.Value.empty()) arguments.push_back(value);
    corpus.Add("options", "option_" + option.Name, ArgumentBytes(arguments));
  }
}

void WriteRuns(TCorpus& corpus) {
  // The third texture is 10x6 but stores only the blocks of its 8x4 part, so each seed made from
  // this list includes a size that isn't a multiple of 4.
  const std::vector<TFixtureTexture> all = {
      Texture("plain", FormatDXT1, 8, 8),
      Texture("alpha", FormatDXT5, 8, 4),
      Texture("odd", FormatDXT1, 10, 6),
  };
  corpus.Add("run", "sound", RunInput(MakeCache(all)));
  corpus.Add("run", "sound_noalpha", RunInput(MakeCache(all), RunNoAlpha));
  corpus.Add("run", "sound_png_dir", RunInput(MakeCache(all), RunPng | RunDir));
  corpus.Add("run", "sound_dds_match", RunInput(MakeCache(all), RunDds | RunMatch));
  corpus.Add("run", "sound_dds_noalpha", RunInput(MakeCache(all), RunDds | RunNoAlpha));
  // Names that are awkward as file names: separators, a parent folder, an absolute path, nothing
  // at all, a zero byte, and the same name twice with different formats.
  corpus.Add("run", "names",
             RunInput(MakeCache({
                 Texture("sub/dir/name", FormatDXT1, 4, 4),
                 Texture("../escape", FormatDXT1, 4, 4),
                 Texture("/absolute", FormatDXT1, 4, 4),
                 Texture("", FormatDXT5, 4, 4),
                 Texture("plain", FormatDXT1, 4, 4),
                 Texture("plain", FormatDXT5, 4, 4),
                 Texture(std::string("a\0b", 3), FormatDXT1, 4, 4),
             })));
  // A sound texture comes first and then one for each kind of fault, so a single run meets both
  // good and bad entries. The two seeds after it hold one faulty texture alone.
  corpus.Add("run", "faults",
             RunInput(MakeCache({
                 Texture("ok", FormatDXT1, 4, 4),
                 Texture("header", FormatDXT1, 4, 4, TPayloadFault::WrongHeader),
                 Texture("deflate", FormatDXT5, 8, 4, TPayloadFault::BadDeflate),
                 Texture("cut", FormatDXT5, 8, 8, TPayloadFault::CutShort),
                 Texture("format", 0x206, 4, 4),
                 Texture("short", FormatDXT1, 8, 8, TPayloadFault::None, 8),
                 testing_support::Bare("bare"),
             })));
  corpus.Add(
      "run", "export_fails_header",
      RunInput(MakeCache({Texture("header", FormatDXT1, 8, 8, TPayloadFault::WrongHeader)})));
  corpus.Add("run", "export_fails_short",
             RunInput(MakeCache({Texture("short", FormatDXT1, 8, 8, TPayloadFault::None, 8)})));
  testing_support::TCacheFiles truncated = MakeCache(all);
  // RunInput measures the catalogue after the cut, so the stored length still fits and the data
  // file's first bytes aren't taken for the missing 5.
  truncated.Catalogue.resize(truncated.Catalogue.size() - 5);
  corpus.Add("run", "truncated_catalogue", RunInput(truncated));
  testing_support::TCacheFiles negative = MakeCache({});
  // Replaces only the catalogue; the count of -3 stands with no entries after it.
  negative.Catalogue = Catalogue({}, -3);
  corpus.Add("run", "negative_count", RunInput(negative));
  testing_support::TCacheFiles wrongType = MakeCache({Texture("t", FormatDXT1, 4, 4)});
  // The sum is 19: count in bytes 0 to 3, name length in 4 to 7, the name "t" in 8, ten bytes of
  // fields in 9 to 18. It holds only for the first entry and a one-letter name.
  wrongType.Catalogue[4 + 4 + 1 + 10] = 7;  // count, name length, name, fields: the type byte
  corpus.Add("run", "wrong_type", RunInput(wrongType));
}

// ---- images: real files of this tool's writers and of libpng, and TGA files as editors write them

image::TRaster Picture(std::uint16_t width, std::uint16_t height) {
  const std::vector<std::uint8_t> bgra = Pixels(width, height);
  image::TRaster raster(width, height, width, height);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* p = &bgra[4 * (y * width + x)];
      // The four bytes are passed on in the order Pixels stored them.
      raster.Row(y)[x] = {p[0], p[1], p[2], p[3]};
    }
  }
  return raster;
}

// What one of the tool's writers puts into a file.
template <typename Write>
std::string Written(Write&& write) {
  // An anonymous file in memory gives the writers a real descriptor without leaving anything on
  // disk.
  base::TFile file(::memfd_create("corpus", MFD_CLOEXEC));
  if (!file.IsOpen()) throw std::runtime_error("memfd_create failed");
  write(file);
  std::string bytes;
  char buffer[4096];
  // pread takes its offset from the bytes collected so far, so the position the writer left at the
  // end doesn't matter and no rewind is needed. A file of 10000 bytes is read at 0, 4096 and 8192,
  // and the read at 10000 returns 0.
  for (ssize_t n; (n = ::pread(file.Fd(), buffer, sizeof buffer, bytes.size())) > 0;) {
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// A PNG of `width` x `height` written by libpng: samples are bytes of a gradient, a palette of
// 16 entries with 4 of them given alpha.
std::string LibpngFile(int colorType, int depth, bool interlaced, bool transparency) {
  // The size is fixed. Seven pixels don't fill whole bytes at low depths: 2 bits each make 14 bits
  // in 2 bytes, 4 bits each make 28 bits in 4 bytes, so rows end in padding.
  constexpr int width = 7, height = 5;
  std::string file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // The callback is a lambda without captures, as a C function pointer requires, so the string
  // reaches it through libpng's io pointer.
  png_set_write_fn(
      png, &file,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, depth, colorType,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color palette[16];
  png_byte alpha[4] = {0, 80, 160, 240};
  // Sixteen entries cover every 4-bit index, so any sample byte is valid at that depth. Entries
  // past the 4 with alpha values count as opaque.
  for (int i = 0; i < 16; ++i) {
    palette[i] = {static_cast<png_byte>(16 * i), static_cast<png_byte>(255 - 16 * i), 99};
  }
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 16);
  png_color_16 key{};
  // The same value in the grey and colour members lets one key serve both kinds of image.
  key.gray = key.red = key.green = key.blue = 1;
  if (transparency) {
    // A palette image takes the alpha array, the other types the key colour; the argument that
    // doesn't apply is null.
    png_set_tRNS(png, info, colorType == PNG_COLOR_TYPE_PALETTE ? alpha : nullptr, 4,
                 colorType == PNG_COLOR_TYPE_PALETTE ? nullptr : &key);
  }
  png_write_info(png, info);
  if (interlaced) png_set_interlace_handling(png);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  // Sized in full before the loop, since pointers into these strings are collected while it runs
  // and growing the vector could move them.
  std::vector<std::string> rows(height);
  std::vector<png_bytep> pointers;
  for (int y = 0; y < height; ++y) {
    for (std::size_t i = 0; i < rowBytes; ++i) {
      const int v = static_cast<int>(i) * 37 + y * 11;
      rows[y] += static_cast<char>(depth < 8 || colorType == PNG_COLOR_TYPE_PALETTE ? v % 251 : v);
    }
    // Taken only once the row is complete, because appending may move the string's buffer.
    pointers.push_back(reinterpret_cast<png_bytep>(rows[y].data()));
  }
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return file;
}

// An RLE TGA (type 10 or 11) of the picture, rows top-down when `topDown`, after an image ID.
std::string RleTga(const image::TRaster& raster, bool grey, bool topDown) {
  const std::uint16_t width = raster.Width(), height = raster.Height();
  const std::size_t pixelBytes = grey ? 1 : 4;
  // An 18-byte header and the 2-byte image ID that its first byte announces. In the descriptor,
  // 0x20 marks rows stored from the top and the low bits give 8 bits of alpha.
  std::string out = std::string(1, 2) + std::string(1, 0) + std::string(1, grey ? 11 : 10) +
                    std::string(5, '\0') + Le16(0) + Le16(0) + Le16(width) + Le16(height) +
                    std::string(1, static_cast<char>(8 * pixelBytes)) +
                    std::string(1, static_cast<char>(topDown ? 0x28 : 0x08)) + "id";
  std::vector<std::string> stored;
  for (std::size_t i = 0; i < height; ++i) {
    // The raster's memory begins with the bottom row, so top-down output starts at index height -
    // 1: row 6 of a picture 7 high.
    const image::TColor* row = raster.BottomUp() + (topDown ? height - 1 - i : i) * width;
    for (std::size_t x = 0; x < width; ++x) {
      stored.push_back(grey ? std::string(1, static_cast<char>(row[x].G))
                            : std::string(reinterpret_cast<const char*>(&row[x]), 4));
    }
  }
  // A repeat packet for each run of equal pixels, one raw packet per stretch of others.
  for (std::size_t i = 0; i < stored.size();) {
    // The list is flat, so a run may continue from the end of one row into the next. It stops at
    // 128 because a packet has 7 bits for the length less one.
    std::size_t run = 1;
    while (i + run < stored.size() && run < 128 && stored[i + run] == stored[i]) ++run;
    if (run > 1) {
      // Five equal pixels become 0x84 followed by the pixel once.
      out += std::string(1, static_cast<char>(0x80 | (run - 1))) + stored[i];
    } else {
      // A header of 0 is a raw packet of one pixel, so every pixel without an equal successor gets
      // a header of its own.
      out += std::string(1, 0) + stored[i];
    }
    i += run;
  }
  return out;
}

// The result is 128 bytes, with height ahead of width as the format has it. fourCc must be exactly
// four characters, since it is appended without padding and any other length would shift the
// fields after it.
std::string DdsHeader(std::uint32_t width, std::uint32_t height, const char* fourCc) {
  return std::string("DDS ") + Le32(124) + Le32(0x1007) + Le32(height) + Le32(width) + Le32(0) +
         Le32(0) + Le32(0) + std::string(44, '\0') + Le32(32) + Le32(4) + fourCc +
         std::string(20, '\0') + Le32(0x1000) + std::string(16, '\0');
}

void WriteImages(TCorpus& corpus) {
  image::TRaster picture = Picture(9, 7);
  // Changes the picture for every seed written from it below. No gradient pixel has alpha 4, so
  // the run is exactly five long.
  for (std::size_t x = 2; x < 7; ++x) picture.Row(3)[x] = {1, 2, 3, 4};  // a run for RLE
  const std::string png = Written([&](base::TFile& f) { image::WritePng(f, picture); });
  corpus.Add("images", "png_tool", png);
  corpus.Add("images", "png_palette_trns_interlaced",
             LibpngFile(PNG_COLOR_TYPE_PALETTE, 4, true, true));
  corpus.Add("images", "png_grey16_trns", LibpngFile(PNG_COLOR_TYPE_GRAY, 16, false, true));
  corpus.Add("images", "png_grey2", LibpngFile(PNG_COLOR_TYPE_GRAY, 2, true, false));
  corpus.Add("images", "png_grey_alpha", LibpngFile(PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false));
  corpus.Add("images", "png_rgb_trns", LibpngFile(PNG_COLOR_TYPE_RGB, 8, true, true));
  corpus.Add("images", "png_rgba16", LibpngFile(PNG_COLOR_TYPE_RGBA, 16, false, false));
  // The closing IEND chunk takes 12 bytes, so cutting 20 also damages the end of the chunk before
  // it.
  corpus.Add("images", "png_truncated", png.substr(0, png.size() - 20));

  const std::string tga = Written([&](base::TFile& f) { image::WriteTga(f, picture); });
  corpus.Add("images", "tga_tool", tga);
  corpus.Add("images", "tga_rle_top_down", RleTga(picture, false, true));
  corpus.Add("images", "tga_rle_grey", RleTga(picture, true, false));
  std::string mirrored24 = tga.substr(0, 18);
  mirrored24[16] = 24;
  mirrored24[17] = 0x10;  // right-to-left
  // Copies three bytes of each four-byte pixel and drops the alpha, to match the 24 bits set in
  // the header. The pixels keep their order, so under the right-to-left flag the picture is the
  // mirror image.
  for (std::size_t i = 18; i < tga.size(); i += 4) mirrored24 += tga.substr(i, 3);
  corpus.Add("images", "tga_24_right_to_left", mirrored24);
  std::string colourMapped = tga;
  // Only the header claims a colour map; the bytes after it are still the pixels.
  colourMapped[1] = 1;
  corpus.Add("images", "tga_colour_map", colourMapped);

  const std::string dxt1 =
      Blocks(FormatDXT1, 16, 8);  // 4 x 2 blocks: the 17 x 9 picture's whole ones
  corpus.Add("images", "dds_dxt1_17x9", Written([&](base::TFile& f) {
               image::WriteDds(f, FormatDXT1, 17, 9,
                               reinterpret_cast<const std::uint8_t*>(dxt1.data()));
             }));
  const std::string dxt5 = Blocks(FormatDXT5, 4, 4);
  const std::string dds5 = Written([&](base::TFile& f) {
    image::WriteDds(f, FormatDXT5, 4, 4, reinterpret_cast<const std::uint8_t*>(dxt5.data()));
  });
  corpus.Add("images", "dds_dxt5_4x4", dds5);
  // Half a block follows the one that 4x4 needs, and the header is left as it was, so the file is
  // longer than its size calls for.
  corpus.Add("images", "dds_dxt5_mips", dds5 + dxt5.substr(0, 8));
  corpus.Add("images", "dds_dx10_bc3",
             DdsHeader(4, 4, "DX10") + Le32(77) + Le32(3) + Le32(0) + Le32(1) + Le32(0) + dxt5);
  // DXT3 and DXT5 blocks are both 16 bytes, so the file's length fits and only the format code is
  // one that Check doesn't accept.
  corpus.Add("images", "dds_dxt3", DdsHeader(4, 4, "DXT3") + dxt5);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  try {
    // Each writer fills a folder of its own, so their order is free. An exception from one ends
    // the run with status 1 and leaves the seeds already written in place; a wrong argument count
    // gives 2.
    TCorpus corpus(argv[1]);
    WriteCatalogues(corpus);
    WriteExports(corpus);
    WriteImages(corpus);
    WriteOptions(corpus);
    WriteRuns(corpus);
    std::printf("%d files, %zu bytes\n", corpus.Files(), corpus.Bytes());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
