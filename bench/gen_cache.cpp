// Writes the benchmark caches: procedural texture-like pictures, block-compressed by libsquish
// and deflated at zlib level 6, in the catalogue/data layout the tool reads.
//
//   morvex_bench_gen OUTDIR
//
// OUTDIR/big      >= 256 MiB of blocks, 64..2048 px, DXT1/DXT5, a share of them with a mip chain
//                 (7 in 10 to 1x1, 1 in 10 to 4x4, as game caches hold them); dds/ holds each
//                 texture's top level as DDS
// OUTDIR/big-chains, big-flat  the same textures, every one with a chain to 1x1, and none
// OUTDIR/small    20,000 textures of 16..64 px
// OUTDIR/million  one million catalogue entries sharing two small payloads
// OUTDIR/huge     one 4096 x 4096 DXT5 texture
// OUTDIR/blocks-dxt1.bin, blocks-dxt5.bin: the blocks of one 4096 x 4096 picture, for the
// decoder microbenchmark
//
// Everything is seeded, so a run gives the same bytes each time.

#include <squish.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "pictures.h"
#include "program_arguments.h"
#include "support/cache_writer.h"

namespace {

using base::AppendLe32;
using testing_support::FormatDXT1;
using testing_support::FormatDXT5;
using testing_support::WriteFile;
using tools::SplitMix;
using tools::Uniform;
constexpr int kThreads = 4;  // the machine is shared; more would starve the other work on it
// Counted in block bytes before deflate. MakeBig goes on until both this total and kBigMinCount
// are reached.
constexpr std::uint64_t kBigBlockBytes = 256ull << 20;
constexpr int kBigMinCount = 800;
constexpr int kSmallCount = 20000;
constexpr int kMillionCount = 1000000;

using TKind = tools::TPictureKind;
// Indexed by the value of TKind, so the order must match the enum. RandomTask also picks a kind
// with % 4, which has to follow the number of kinds.
const char* const kKindNames[] = {"terrain_noise", "sky_plasma", "ui_gradient", "decal_shapes"};

struct TTask {
  std::string Name;
  TKind Kind = TKind::Noise;
  std::uint16_t Format = FormatDXT1;
  int Width = 0;
  int Height = 0;
  std::uint64_t Seed = 0;
  bool Alpha = false;  // DXT5 pictures of the smooth kinds get a noise mask as alpha
  // The levels of the chain the big profile gives it: 0 none, else that many below the top.
  int ChainLevels = 0;
  // Filled by the workers.
  std::string Blocks;
  std::vector<std::string> Levels;  // every level of a chain to 1x1, when asked for
  std::string Stream;               // the zlib stream, 78 9C first
  std::string ChainedStream;        // of the top level and every level
  std::string FlatStream;           // of the top level alone
};

// The range fit is squish's quick colour search, which gives up some quality for speed.
std::string Compress(const std::vector<std::uint8_t>& rgba, int w, int h, std::uint16_t format) {
  const int flags =
      (format == FormatDXT1 ? squish::kDxt1 : squish::kDxt5) | squish::kColourRangeFit;
  std::string blocks(static_cast<std::size_t>(squish::GetStorageRequirements(w, h, flags)), '\0');
  squish::CompressImage(rgba.data(), w, h, &blocks[0], flags);
  return blocks;
}

// Each pixel the mean of the 2x2 pixels above it (a side of 1 taken twice), alpha alike, as a
// game's tools make their levels from the picture they have.
std::vector<std::uint8_t> Halve(const std::vector<std::uint8_t>& rgba, int w, int h) {
  const int hw = std::max(1, w / 2), hh = std::max(1, h / 2);
  std::vector<std::uint8_t> half(std::size_t{4} * hw * hh);
  for (int y = 0; y < hh; ++y) {
    for (int x = 0; x < hw; ++x) {
      const int x0 = std::min(2 * x, w - 1), x1 = std::min(2 * x + 1, w - 1);
      const int y0 = std::min(2 * y, h - 1), y1 = std::min(2 * y + 1, h - 1);
      for (int c = 0; c < 4; ++c) {
        const auto at = [&](int px, int py) {
          return rgba[4 * (std::size_t{static_cast<unsigned>(py)} * w + px) + c];
        };
        half[4 * (std::size_t{static_cast<unsigned>(y)} * hw + x) + c] =
            static_cast<std::uint8_t>((at(x0, y0) + at(x1, y0) + at(x0, y1) + at(x1, y1) + 2) / 4);
      }
    }
  }
  return half;
}

// `chains`: every level of a chain to 1x1 is made too, and the three streams of the big profiles.
void RunTasks(std::vector<TTask>& tasks, bool keepBlocks, bool chains = false) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < tasks.size();) {
        TTask& task = tasks[i];
        std::vector<std::uint8_t> rgba =
            tools::PaintPicture({task.Kind, task.Width, task.Height, task.Seed, task.Alpha});
        task.Blocks = Compress(rgba, task.Width, task.Height, task.Format);
        if (!chains) {
          task.Stream = testing_support::CompressPayload(task.Blocks, 6);
        } else {
          for (int w = task.Width, h = task.Height; w > 1 || h > 1;) {
            rgba = Halve(rgba, w, h);
            w = std::max(1, w / 2), h = std::max(1, h / 2);
            task.Levels.push_back(Compress(rgba, w, h, task.Format));
          }
          std::string chained = task.Blocks;
          for (const std::string& level : task.Levels) chained += level;
          std::string shared = task.Blocks;
          for (int k = 0; k < task.ChainLevels; ++k) shared += task.Levels[k];
          task.Stream = testing_support::CompressPayload(shared, 6);
          task.ChainedStream = testing_support::CompressPayload(chained, 6);
          task.FlatStream = testing_support::CompressPayload(task.Blocks, 6);
          std::vector<std::string>().swap(task.Levels);
        }
        if (!keepBlocks) std::string().swap(task.Blocks);
      }
    });
  }
  for (std::thread& w : workers) w.join();
}

void MakeFolder(const std::string& path) {
  // A folder left by an earlier run is accepted. Only the last part of the path is created, so
  // parents must be made first.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create " + path);
  }
}

// A catalogue entry whose one fragment is `stored`.
testing_support::TFixtureTexture Entry(const std::string& name, std::uint16_t format, int width,
                                       int height, const testing_support::TFragmentRecord& stored) {
  return testing_support::Listed(name, format, static_cast<std::uint16_t>(width),
                                 static_cast<std::uint16_t>(height), {stored});
}

// The bytes a stream of `task`'s top level and its first `levels` levels inflates to.
std::uint32_t UnpackedSize(const TTask& t, int levels) {
  const std::uint32_t blockBytes = t.Format == FormatDXT1 ? 8 : 16;
  std::uint32_t bytes = (t.Width / 4) * (t.Height / 4) * blockBytes;
  for (int w = t.Width, h = t.Height, k = 0; k < levels; ++k) {
    w = std::max(1, w / 2), h = std::max(1, h / 2);
    bytes += ((w + 3) / 4) * ((h + 3) / 4) * blockBytes;
  }
  return bytes;
}

enum class TStream { Own, Chained, Flat };

// The catalogue and data file of `tasks`, each with one fragment of its own: the stream `which`.
void WriteCache(const std::string& folder, const std::vector<TTask>& tasks,
                TStream which = TStream::Own) {
  MakeFolder(folder);
  testing_support::TDataFileBuilder data;
  const auto streamOf = [&](const TTask& t) -> const std::string& {
    return which == TStream::Chained ? t.ChainedStream
           : which == TStream::Flat  ? t.FlatStream
                                     : t.Stream;
  };
  std::size_t total = 0;
  for (const TTask& t : tasks) total += streamOf(t).size();
  data.Reserve(total);
  std::vector<testing_support::TFixtureTexture> entries;
  entries.reserve(tasks.size());
  for (const TTask& t : tasks) {
    int levels = t.ChainLevels;
    if (which != TStream::Own) {
      levels = 0;
      if (which == TStream::Chained) {
        for (int w = t.Width, h = t.Height; w > 1 || h > 1; ++levels) {
          w = std::max(1, w / 2), h = std::max(1, h / 2);
        }
      }
    }
    entries.push_back(Entry(t.Name, t.Format, t.Width, t.Height,
                            data.AddStream(streamOf(t), UnpackedSize(t, levels))));
  }
  if (data.Bytes().size() >= 0x80000000ull) {
    throw std::runtime_error("data file past the signed offset range");
  }
  const std::string catalogue = testing_support::EncodeCatalogue(entries, data);
  WriteFile(folder + "/" + testing_support::DataName, data.Bytes());
  WriteFile(folder + "/" + testing_support::CatalogueName, catalogue);
}

// A plain DDS: the 128-byte header with a FourCC pixel format and the blocks, no mipmaps.
void WriteDds(const std::string& path, const TTask& t) {
  std::string out = "DDS ";
  // The header's own size, which leaves out the four magic bytes before it: 4 + 124 = 128.
  AppendLe32(out, 124);
  // Flags: caps, height, width, pixel format, linear size.
  AppendLe32(out, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000);
  AppendLe32(out, t.Height);
  AppendLe32(out, t.Width);
  AppendLe32(out, static_cast<std::uint32_t>(t.Blocks.size()));
  AppendLe32(out, 0);                               // depth
  AppendLe32(out, 0);                               // mipmap count
  for (int k = 0; k < 11; ++k) AppendLe32(out, 0);  // reserved
  // Size of the nested pixel format: eight 4-byte fields, from this one to the last mask.
  AppendLe32(out, 32);
  AppendLe32(out, 0x4);  // the FourCC field is valid
  out += t.Format == FormatDXT1 ? "DXT1" : "DXT5";
  for (int k = 0; k < 5; ++k) AppendLe32(out, 0);  // bit count and masks
  AppendLe32(out, 0x1000);                         // a texture
  for (int k = 0; k < 4; ++k) AppendLe32(out, 0);  // caps2..4, reserved
  out += t.Blocks;
  WriteFile(path, out);
}

// minLog and maxLog are powers of two: 4 and 6 allow sides of 16 to 64. The number of draws varies
// with the kind, because the conditions below stop early, but it is the same for the same starting
// state.
TTask RandomTask(std::uint64_t& rng, int index, int minLog, int maxLog, const char* prefix) {
  TTask t;
  t.Kind = static_cast<TKind>(SplitMix(rng) % 4);
  // Shapes are always DXT5, since their soft rims live in the alpha channel.
  const bool dxt5 = t.Kind == TKind::Shapes || Uniform(rng) < 0.3;
  t.Format = dxt5 ? FormatDXT5 : FormatDXT1;
  t.Alpha = dxt5 && t.Kind != TKind::Shapes && Uniform(rng) < 0.5;
  // Middle sizes are the most common in a game's cache; the largest are few.
  const int span = maxLog - minLog;
  auto side = [&] {
    static const int kWeights[] = {4, 5, 5, 4, 3, 1};  // from the smallest side up
    int total = 0;
    for (int k = 0; k <= span && k < 6; ++k) total += kWeights[k];
    // Walks the weights until the pick falls inside one. With minLog 4 and maxLog 6 the total is
    // 14; a pick of 10 loses 4, then 5, and the remaining 1 is below 5, so k = 2 and the side is
    // 64.
    int pick = static_cast<int>(SplitMix(rng) % static_cast<std::uint64_t>(total));
    int k = 0;
    while (pick >= kWeights[k]) pick -= kWeights[k++];
    return minLog + k;
  };
  const int wl = side();
  // The height is half, equal to or twice the width, held to the allowed range.
  const int hl = std::clamp(wl + static_cast<int>(SplitMix(rng) % 3) - 1, minLog, maxLog);
  t.Width = 1 << wl;
  t.Height = 1 << hl;
  t.Seed = SplitMix(rng);
  char name[96];
  std::snprintf(name, sizeof name, "%s_%s_%05d_%dx%d", prefix, kKindNames[static_cast<int>(t.Kind)],
                index, t.Width, t.Height);
  t.Name = name;
  return t;
}

void MakeBig(const std::string& out) {
  std::uint64_t rng = 0xB16B00B5ull;
  std::vector<TTask> tasks;
  std::uint64_t bytes = 0;
  while (static_cast<int>(tasks.size()) < kBigMinCount || bytes < kBigBlockBytes) {
    tasks.push_back(RandomTask(rng, static_cast<int>(tasks.size()), 6, 11, "world"));
    TTask& t = tasks.back();
    bytes += std::uint64_t{static_cast<std::uint32_t>(t.Width * t.Height)} /
             (t.Format == FormatDXT1 ? 2 : 1);
    // Apart from the pictures' stream, so that the pictures stay those of a cache without chains.
    std::uint64_t pick = 0xC4A1u + tasks.size();
    const int share = static_cast<int>(SplitMix(pick) % 10);
    int full = 0, four = 0;
    for (int w = t.Width, h = t.Height; w > 1 || h > 1; ++full) {
      w = std::max(1, w / 2), h = std::max(1, h / 2);
      if (w >= 4 && h >= 4) ++four;
    }
    t.ChainLevels = share < 7 ? full : share < 8 ? four : 0;
  }
  RunTasks(tasks, true, true);
  WriteCache(out + "/big", tasks);
  WriteCache(out + "/big-chains", tasks, TStream::Chained);
  WriteCache(out + "/big-flat", tasks, TStream::Flat);
  MakeFolder(out + "/big/dds");
  for (const TTask& t : tasks) WriteDds(out + "/big/dds/" + t.Name + ".dds", t);
  std::uint64_t packed = 0;
  for (const TTask& t : tasks) packed += t.Stream.size();
  int chained = 0;
  for (const TTask& t : tasks) chained += t.ChainLevels > 0;
  std::printf(
      "big: %zu textures (%d with a mip chain), %.1f MiB of top-level blocks, %.1f MiB "
      "packed\n",
      tasks.size(), chained, bytes / 1048576.0, packed / 1048576.0);
}

void MakeSmall(const std::string& out) {
  std::uint64_t rng = 0x5EA5ull;
  std::vector<TTask> tasks;
  for (int i = 0; i < kSmallCount; ++i) tasks.push_back(RandomTask(rng, i, 4, 6, "icon"));
  // The blocks are dropped as soon as they are deflated; only the streams are needed here.
  RunTasks(tasks, false);
  WriteCache(out + "/small", tasks);
  std::printf("small: %zu textures\n", tasks.size());
}

void MakeMillion(const std::string& out) {
  // Two real payloads, so any entry also exports; the catalogue is what is measured.
  std::vector<TTask> shared(2);
  for (int k = 0; k < 2; ++k) {
    shared[k].Kind = k == 0 ? TKind::Noise : TKind::Shapes;
    shared[k].Format = k == 0 ? FormatDXT1 : FormatDXT5;
    shared[k].Width = shared[k].Height = 16;
    shared[k].Seed = 77 + k;
  }
  RunTasks(shared, false);
  const std::string folder = out + "/million";
  MakeFolder(folder);
  testing_support::TDataFileBuilder data;
  // The sizes follow from the 16 x 16 pictures above: 256 pixels take 128 bytes as DXT1 and 256 as
  // DXT5. They must change with those sides.
  const testing_support::TFragmentRecord stored[] = {data.AddStream(shared[0].Stream, 128),
                                                     data.AddStream(shared[1].Stream, 256)};
  WriteFile(folder + "/" + testing_support::DataName, data.Bytes());
  static const char* const kAreas[] = {"props", "terrain", "characters", "fx", "ui", "vehicles"};
  static const char* const kSuffixes[] = {"_d", "_n", "_s", "_mask"};
  std::vector<testing_support::TFixtureTexture> entries;
  entries.reserve(kMillionCount);
  std::uint64_t rng = 0x111;
  for (int i = 0; i < kMillionCount; ++i) {
    const int k = static_cast<int>(SplitMix(rng) % 2);
    char name[96];
    // The running index keeps every name distinct, whatever the random parts are.
    std::snprintf(name, sizeof name, "%s/zone_%03d/object_%07d%s", kAreas[SplitMix(rng) % 6],
                  static_cast<int>(SplitMix(rng) % 400), i, kSuffixes[SplitMix(rng) % 4]);
    entries.push_back(Entry(name, shared[k].Format, 16, 16, stored[k]));
  }
  const std::string catalogue = testing_support::EncodeCatalogue(entries, data);
  WriteFile(folder + "/" + testing_support::CatalogueName, catalogue);
  std::printf("million: %d entries, %.1f MiB catalogue\n", kMillionCount,
              catalogue.size() / 1048576.0);
}

void MakeHuge(const std::string& out) {
  std::vector<TTask> tasks(2);
  for (int k = 0; k < 2; ++k) {
    tasks[k].Name = "huge_4096";
    tasks[k].Kind = TKind::Noise;
    // Set for the DXT1 copy too, where squish turns texels with alpha below 128 into transparent
    // ones, so those blocks also use the three-colour mode.
    tasks[k].Alpha = true;
    tasks[k].Width = tasks[k].Height = 4096;
    tasks[k].Seed = 4096;  // the same picture twice: once as DXT5, once as DXT1
    tasks[k].Format = k == 0 ? FormatDXT5 : FormatDXT1;
  }
  RunTasks(tasks, true);
  WriteCache(out + "/huge", {tasks[0]});
  WriteFile(out + "/blocks-dxt5.bin", tasks[0].Blocks);
  WriteFile(out + "/blocks-dxt1.bin", tasks[1].Blocks);
  // Leaves out the two-byte zlib header at the front of the stream.
  std::printf("huge: 4096x4096 DXT5, %zu bytes packed\n", tasks[0].Stream.size() - 2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  const int status = tools::ReadProgramArguments(
      argc, argv, "morvex_bench_gen",
      "Usage: morvex_bench_gen [--] OUTDIR\n"
      "Writes the benchmark caches into OUTDIR: big (with DDS copies), big-chains, big-flat, "
      "small,\n"
      "million, huge, and "
      "the block files of the decoder benchmark; the same bytes every run. bench/run.sh runs it.\n",
      out);
  if (status >= 0) return status;
  try {
    MakeFolder(out);
    MakeHuge(out);
    MakeMillion(out);
    MakeSmall(out);
    MakeBig(out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
