// PNG encoder choices, weighed on the pictures of a cache:
//
//   morvex_bench_png encode CATALOGUE DATA [REPEATS [PREFIX]]
//       decodes every texture once, then encodes them all with each contender whose name starts
//       with PREFIX: the tool's encoder (libdeflate-FILTER-LEVEL), libpng and libspng (zlib),
//       each with several filters and levels. Prints one line per contender:
//       NAME<TAB>MB/s<TAB>BYTES, MB/s counting the raw RGBA bytes (10^6) encoded per second on
//       one thread (the median of REPEATS, default 3, passes into /dev/null) and BYTES the PNG
//       files' total size.
//   morvex_bench_png export tga|png CATALOGUE DATA OUTDIR [THREADS]
//       the whole export of every texture to OUTDIR/NAME.tga or .png as the tool does it: fetch,
//       decode, safe replacement, write; THREADS (default 1) workers take textures in turn.
//       Prints the wall time in seconds.
//
// The reference is Pillow with its default save settings, one process, on the DDS copies of the
// same textures (bench/scratch/data/big/dds from bench/gen_cache.cpp):
//   python3 -c 'import sys, glob, os; from PIL import Image
//   [Image.open(f).save(os.path.join(sys.argv[2], os.path.basename(f)[:-4] + ".png"))
//    for f in glob.glob(sys.argv[1] + "/*.dds")]' DDSDIR OUTDIR
// Run every contender pinned to one core (taskset -c N) for the one-core figures.

#include <fcntl.h>
#include <png.h>
#include <spng.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "cache/catalogue.h"
#include "image/png.h"
#include "image/raster.h"
#include "image/texture.h"
#include "output/replacement.h"

namespace {

using TClock = std::chrono::steady_clock;
using TEncoder = std::function<void(base::TFile&, const image::TRaster&)>;

// libpng with its own zlib: B,G,R,A rows handed over top row first.
void WriteLibpng(base::TFile& out, const image::TRaster& raster, int level, int filters) {
  // The null error and warning handlers leave libpng's defaults in place: an error prints a
  // message and jumps to png_jmpbuf.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // setjmp returns 0 when first called and the lines below run. A libpng error in a later call
  // jumps back here with a nonzero value, so both structs are freed and the C-style jump becomes
  // an exception.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng failed");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t size) {
        iovec part{data, size};
        static_cast<base::TFile*>(png_get_io_ptr(p))->WriteExactly(&part, 1);
      },
      nullptr);
  png_set_IHDR(png, info, raster.Width(), raster.Height(), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // A negative level or filter mask skips the call, which leaves libpng's own choice; Contenders
  // passes -1 for its "default" filter. Both settings must be made before the first row is
  // compressed.
  if (level >= 0) png_set_compression_level(png, level);
  if (filters >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  png_write_info(png, info);
  // The raster's pixels lie as B,G,R,A while a PNG holds R,G,B,A, so libpng swaps the two as it
  // takes each row. IHDR has already gone out and is not touched by this.
  png_set_bgr(png);
  const auto* bottom = reinterpret_cast<const std::uint8_t*>(raster.BottomUp());
  const std::size_t rowBytes = std::size_t{raster.Width()} * 4;
  for (std::size_t y = 0; y < raster.Height(); ++y) {
    // Rows are stored bottom first and a PNG starts at the top, so row y is read from the mirrored
    // place: with a height of 4, y = 0 reads stored row 3 and y = 3 reads stored row 0. The
    // const_cast does not lead to a change in the raster, because libpng copies the row to its own
    // buffer before it swaps or filters.
    png_write_row(png, const_cast<std::uint8_t*>(bottom + (raster.Height() - 1 - y) * rowBytes));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
}

// libspng, progressive: each row reordered to R,G,B,A first.
void WriteLibspng(base::TFile& out, const image::TRaster& raster, int level, int filters) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_png_stream(
      ctx,
      [](spng_ctx*, void* user, void* data, std::size_t size) {
        // The encoder's output goes straight to the file that was given as the user pointer;
        // returning 0 tells libspng that the write succeeded.
        iovec part{data, size};
        static_cast<base::TFile*>(user)->WriteExactly(&part, 1);
        return 0;
      },
      &out);
  spng_ihdr ihdr{};
  ihdr.width = raster.Width();
  ihdr.height = raster.Height();
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  if (level >= 0) spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
  if (filters >= 0) spng_set_option(ctx, SPNG_FILTER_CHOICE, filters);
  const std::size_t rowBytes = std::size_t{raster.Width()} * 4;
  std::vector<std::uint8_t> row(rowBytes);
  // In progressive mode this call gets no pixels, hence the null and 0; it only readies the
  // encoder for the rows below. SPNG_FMT_PNG means that rows come in the PNG's own layout, and the
  // finalize flag has the end of the file written after the last row.
  int status = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG,
                                 SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  const auto* bottom = reinterpret_cast<const std::uint8_t*>(raster.BottomUp());
  for (std::size_t y = 0; status == 0 && y < raster.Height(); ++y) {
    const std::uint8_t* from = bottom + (raster.Height() - 1 - y) * rowBytes;
    for (std::size_t i = 0; i < rowBytes; i += 4) {
      // Swaps the first and third bytes: a stored pixel 10, 20, 30, 255 (B,G,R,A) is handed over
      // as 30, 20, 10, 255.
      row[i] = from[i + 2];
      row[i + 1] = from[i + 1];
      row[i + 2] = from[i];
      row[i + 3] = from[i + 3];
    }
    status = spng_encode_row(ctx, row.data(), rowBytes);
  }
  // Freed before the check so that the throw leaves no context behind. The last row answers
  // SPNG_EOI rather than 0, so that status counts as success too; any other nonzero status has
  // stopped the loop early.
  spng_ctx_free(ctx);
  if (status != 0 && status != SPNG_EOI) throw std::runtime_error(spng_strerror(status));
}

struct TContender {
  std::string Name;
  TEncoder Encode;
};

// Builds the 41 contenders: 25 of libdeflate (5 filters by 5 levels), 10 of libpng and 6 of
// libspng. Names follow LIBRARY-FILTER-LEVEL, so a prefix such as "libpng-up" picks one filter at
// both its levels. The lambdas capture their settings by value, since the loop variables and
// tables are gone by the time Encode calls them.
std::vector<TContender> Contenders() {
  std::vector<TContender> all;
  const struct {
    const char* Name;
    image::TPngFilter Filter;
  } filters[] = {{"none", image::TPngFilter::None},
                 {"sub", image::TPngFilter::Sub},
                 {"up", image::TPngFilter::Up},
                 {"paeth", image::TPngFilter::Paeth},
                 {"adaptive", image::TPngFilter::Adaptive}};
  for (const auto& f : filters) {
    for (int level : {1, 2, 3, 4, 6}) {
      const image::TPngEncoding encoding{f.Filter, level};
      all.push_back({std::string("libdeflate-") + f.Name + "-" + std::to_string(level),
                     [encoding](base::TFile& out, const image::TRaster& raster) {
                       image::WritePng(out, raster, encoding);
                     }});
    }
  }
  const struct {
    const char* Name;
    int Filters;
  } libpngFilters[] = {{"default", -1},
                       {"none", PNG_FILTER_NONE},
                       {"up", PNG_FILTER_UP},
                       {"paeth", PNG_FILTER_PAETH},
                       {"adaptive", PNG_ALL_FILTERS}};
  for (const auto& f : libpngFilters) {
    for (int level : {1, 6}) {
      all.push_back({std::string("libpng-") + f.Name + "-" + std::to_string(level),
                     [f, level](base::TFile& out, const image::TRaster& raster) {
                       WriteLibpng(out, raster, level, f.Filters);
                     }});
    }
  }
  for (int level : {1, 6}) {
    all.push_back({"libspng-default-" + std::to_string(level),
                   [level](base::TFile& out, const image::TRaster& raster) {
                     WriteLibspng(out, raster, level, -1);
                   }});
    all.push_back({"libspng-none-" + std::to_string(level),
                   [level](base::TFile& out, const image::TRaster& raster) {
                     WriteLibspng(out, raster, level, SPNG_FILTER_CHOICE_NONE);
                   }});
    all.push_back({"libspng-up-" + std::to_string(level),
                   [level](base::TFile& out, const image::TRaster& raster) {
                     WriteLibspng(out, raster, level, SPNG_FILTER_CHOICE_UP);
                   }});
  }
  return all;
}

// Filled once by main and then passed as const, so Export's workers read it without a lock.
struct TCache {
  std::vector<cache::TTexture> Textures;
  cache::TNameStore Names;
};

// Decodes the first fragment alone, at the texture's full width and height; smaller levels take no
// part in either benchmark.
image::TDecodedTexture Decode(const cache::TTexture& t, const image::TDecodeOptions& options) {
  const cache::TFragment& f = t.Fragments[0];
  return image::DecodeTexture(t.Format, f.Offset, f.PackedSize, f.UnpackedSize, t.Width, t.Height,
                              options);
}

double Seconds(TClock::time_point since) {
  return std::chrono::duration<double>(TClock::now() - since).count();
}

// Decodes all the pictures into memory first, so that the timed passes hold encoding and writing
// but no fetch or decode. Memory therefore grows with the raw size of the whole catalogue.
int Encode(const TCache& cache, const std::string& data, int repeats, const std::string& prefix) {
  image::TDecodeOptions options;
  options.DataFile = data;
  std::vector<image::TRaster> rasters;
  double raw = 0;
  for (const cache::TTexture& t : cache.Textures) {
    rasters.push_back(std::move(*Decode(t, options).Raster));
    raw += rasters.back().ByteSize();
  }
  // Two sinks: /dev/null takes the timed passes, so that no disk speed enters them, and an unnamed
  // temporary file, which vanishes when closed, measures the size.
  base::TFile null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  base::TFile sized(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!null.IsOpen() || !sized.IsOpen()) throw std::runtime_error("cannot open the sinks");
  for (const TContender& c : Contenders()) {
    if (c.Name.compare(0, prefix.size(), prefix) != 0) continue;
    // An untimed pass writes every PNG one after another into the same file, so the file's length
    // is the total size.
    for (const image::TRaster& r : rasters) c.Encode(sized, r);
    struct stat st {};
    ::fstat(sized.Fd(), &st);
    // Truncating does not move the file offset. Without the seek, a contender writing 4 MB after
    // one of 5 MB would start behind a 5 MB hole and be reported as 9 MB.
    if (::ftruncate(sized.Fd(), 0) != 0 || ::lseek(sized.Fd(), 0, SEEK_SET) != 0) return 1;
    std::vector<double> times;
    for (int k = 0; k < repeats; ++k) {
      const TClock::time_point start = TClock::now();
      for (const image::TRaster& r : rasters) c.Encode(null, r);
      times.push_back(Seconds(start));
    }
    std::sort(times.begin(), times.end());
    // The middle of the sorted times: index 1 of 3, or the slower of the middle two for an even
    // count. With 200,000,000 raw bytes and a median of 0.5 s this prints 400.
    std::printf("%s\t%.0f\t%lld\n", c.Name.c_str(), raw / 1e6 / times[times.size() / 2],
                static_cast<long long>(st.st_size));
    // Shows each result at once even when the output goes to a pipe or file, where stdio would
    // hold it back.
    std::fflush(stdout);
  }
  return 0;
}

// Workers draw indexes from one atomic counter, so each texture is exported by exactly one of them
// and a slow texture holds up only its own worker. The time covers starting and joining the
// threads, but not reading the catalogue, which main does before.
int Export(const TCache& cache, const std::string& data, bool png, const std::string& outDir,
           int threads) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    image::TDecodeOptions options;
    options.DataFile = data;
    // Each worker stops at its first index past the end, so the counter overshoots: 3 textures and
    // 2 workers leave it at 5.
    for (std::size_t i; (i = next++) < cache.Textures.size();) {
      const cache::TTexture& t = cache.Textures[i];
      const image::TDecodedTexture decoded = Decode(t, options);
      const std::string path = outDir + "/" + std::string(t.Name) + (png ? ".png" : ".tga");
      output::TFilesBeingRead inputs;
      // The decode has to come before Begin, because its result carries the data file's info that
      // Begin is given.
      inputs.Add(decoded.Fetch.DataInfo);
      output::TReplacement out = output::TReplacement::Begin(path, inputs, output::TPathPolicy::AsGiven);
      if (png) {
        image::WritePng(out.File(), *decoded.Raster);
      } else {
        image::WriteTga(out.File(), *decoded.Raster);
      }
      // Reached only once the whole picture is written; an exception from a writer skips it.
      out.Commit();
    }
  };
  const TClock::time_point start = TClock::now();
  std::vector<std::thread> workers;
  // Counts from 1 because the calling thread works too: 4 threads means 3 started here, and 1
  // means none. The workers hold references to this function's locals, so they must be joined
  // before it returns.
  for (int k = 1; k < threads; ++k) workers.emplace_back(work);
  work();
  for (std::thread& w : workers) w.join();
  std::printf("%.3f\n", Seconds(start));
  return 0;
}

}  // namespace

// Exits with 2 and the usage text when the mode or argument count fits neither command, and with 1
// when an exception ends the run.
int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    TCache cache;
    if (mode == "encode" && argc >= 4) {
      cache::ReadCatalogue(argv[2], cache.Textures, cache.Names);
      return Encode(cache, argv[3], argc > 4 ? std::atoi(argv[4]) : 3, argc > 5 ? argv[5] : "");
    }
    if (mode == "export" && argc >= 6) {
      const std::string kind = argv[2];
      cache::ReadCatalogue(argv[3], cache.Textures, cache.Names);
      return Export(cache, argv[4], kind == "png", argv[5], argc > 6 ? std::atoi(argv[6]) : 1);
    }
  } catch (const base::Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName(), e.Message().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: %s encode CATALOGUE DATA [REPEATS [PREFIX]]\n"
               "       %s export tga|png CATALOGUE DATA OUTDIR [THREADS]\n",
               argv[0], argv[0]);
  return 2;
}
