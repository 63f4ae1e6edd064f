// Block decoder throughput: the tool's DXT1/DXT5 decoders against libsquish on the same blocks.
//
//   morvex_bench_decode DXT1_BLOCKS DXT5_BLOCKS WIDTH HEIGHT [REPEATS]
//
// Decoders: morvex (one block a call, as DecodeDXT1Block/DecodeDXT5Block), morvex-row (a block row
// a call, where the build has it), squish-block (squish::Decompress into a 64-byte scratch, so
// without placing the pixels) and squish-image (squish::DecompressImage).
// Prints one line per format and decoder: FORMAT<TAB>DECODER<TAB>MB/s, the median of REPEATS
// (default 5) timings, each of as many whole-image passes as fill a quarter second. MB/s counts
// the 4-byte pixels produced (10^6 bytes).

#include <squish.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "image/dxt.h"

// The row decoders (a block row per call) are newer than the one-block ones. Where dxt.h lacks
// them, these catch-alls are chosen instead and the row figures are left out; where it has them,
// the function wins over a template of the same parameters.
namespace image {
struct TNoRowDecoder {};
template <int = 0>
TNoRowDecoder DecodeDXT1Blocks(const std::uint8_t*, std::size_t, TColor*, std::ptrdiff_t, bool) {
  return {};
}
template <int = 0>
TNoRowDecoder DecodeDXT5Blocks(const std::uint8_t*, std::size_t, TColor*, std::ptrdiff_t, bool) {
  return {};
}
}  // namespace image

namespace {

constexpr bool kHaveRowDecoders =
    !std::is_same_v<decltype(image::DecodeDXT1Blocks(std::declval<const std::uint8_t*>(),
                                                     std::size_t{}, std::declval<image::TColor*>(),
                                                     std::ptrdiff_t{}, false)),
                    image::TNoRowDecoder>;

using TClock = std::chrono::steady_clock;

std::vector<std::uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

volatile std::uint32_t gSink;  // a byte of every pass lands here, so no pass can be dropped

double MegabytesPerSecond(std::size_t outputBytes, int repeats, const std::function<void()>& pass) {
  pass();  // warm the caches and fault the output pages in
  std::vector<double> rates;
  for (int r = 0; r < repeats; ++r) {
    int passes = 0;
    const auto start = TClock::now();
    double seconds = 0;
    do {
      pass();
      ++passes;
      seconds = std::chrono::duration<double>(TClock::now() - start).count();
    } while (seconds < 0.25);
    rates.push_back(outputBytes * passes / seconds / 1e6);
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

void Measure(const char* label, const std::vector<std::uint8_t>& blocks, int width, int height,
             bool dxt5, int repeats) {
  const std::size_t blockBytes = dxt5 ? 16 : 8;
  const std::size_t across = width / 4, down = height / 4;
  if (blocks.size() < across * down * blockBytes) throw std::runtime_error("too few blocks");
  const std::size_t outputBytes = std::size_t{4} * width * height;
  const auto decode = dxt5 ? image::DecodeDXT5Block : image::DecodeDXT1Block;
  const int flags = dxt5 ? squish::kDxt5 : squish::kDxt1;

  // The tool's way: straight into a bottom-up raster, row step negative.
  std::vector<image::TColor> raster(std::size_t{1} * width * height);
  const std::ptrdiff_t step = -static_cast<std::ptrdiff_t>(width);
  const double ours = MegabytesPerSecond(outputBytes, repeats, [&] {
    const std::uint8_t* block = blocks.data();
    for (std::size_t by = 0; by < down; ++by) {
      image::TColor* row = raster.data() + (height - 1 - 4 * by) * width;
      for (std::size_t bx = 0; bx < across; ++bx, block += blockBytes) {
        decode(block, row + 4 * bx, step, false);
      }
    }
    gSink = gSink + raster[width].B;
  });

  double rows = 0;
  if (kHaveRowDecoders) {
    rows = MegabytesPerSecond(outputBytes, repeats, [&] {
      const std::uint8_t* block = blocks.data();
      for (std::size_t by = 0; by < down; ++by, block += across * blockBytes) {
        image::TColor* row = raster.data() + (height - 1 - 4 * by) * width;
        if (dxt5) {
          image::DecodeDXT5Blocks(block, across, row, step, false);
        } else {
          image::DecodeDXT1Blocks(block, across, row, step, false);
        }
      }
      gSink = gSink + raster[width].B;
    });
  }

  // One block at a time into a 64-byte scratch: the decoder alone, no placement in an image.
  std::uint8_t scratch[64];
  const double perBlock = MegabytesPerSecond(outputBytes, repeats, [&] {
    const std::uint8_t* block = blocks.data();
    std::uint32_t sum = 0;
    for (std::size_t k = 0; k < across * down; ++k, block += blockBytes) {
      squish::Decompress(scratch, block, flags);
      sum += scratch[k & 63];
    }
    gSink = gSink + sum;
  });

  std::vector<std::uint8_t> rgba(outputBytes);
  const double whole = MegabytesPerSecond(outputBytes, repeats, [&] {
    squish::DecompressImage(rgba.data(), width, height, blocks.data(), flags);
    gSink = gSink + rgba[width];
  });

  std::printf("%s\tmorvex\t%.1f\n", label, ours);
  if (kHaveRowDecoders) std::printf("%s\tmorvex-row\t%.1f\n", label, rows);
  std::printf("%s\tsquish-block\t%.1f\n%s\tsquish-image\t%.1f\n", label, perBlock, label, whole);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s DXT1_BLOCKS DXT5_BLOCKS WIDTH HEIGHT [REPEATS]\n", argv[0]);
    return 2;
  }
  try {
    const int width = std::atoi(argv[3]);
    const int height = std::atoi(argv[4]);
    const int repeats = argc == 6 ? std::max(1, std::atoi(argv[5])) : 5;
    Measure("DXT1", ReadFile(argv[1]), width, height, false, repeats);
    Measure("DXT5", ReadFile(argv[2]), width, height, true, repeats);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
