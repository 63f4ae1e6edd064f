#include "image/encode.h"

#include <squish.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/ordered_pool.h"
#include "base/errors.h"
#include "cache/catalogue.h"
#include "image/dxt.h"
#include "image/encode_exact.h"
#include "image/encode_fit.h"
#include "image/encode_steps.h"
#include "image/palette.h"
#include "image/read_image.h"

namespace image {
namespace {

const TColor* RowOf(const TRaster& raster, std::size_t y) {
  return raster.BottomUp() + (raster.Height() - 1 - y) * std::size_t{raster.Width()};
}

TBlockSource GatherBlock(const TRaster& raster, std::size_t bx, std::size_t by) {
  TBlockSource block;
  if (4 * bx + 4 <= raster.Width() && 4 * by + 4 <= raster.Height()) {
    // Inside the raster (nearly every block): four row pieces, every pixel there.
    for (std::size_t r = 0; r < 4; ++r) {
      std::memcpy(&block.Pixels[4 * r], RowOf(raster, 4 * by + r) + 4 * bx, 4 * sizeof(TColor));
    }
    block.Mask = 0xFFFF;
    return block;
  }
  for (std::size_t r = 0; r < 4; ++r) {
    const std::size_t y = 4 * by + r;
    if (y >= raster.Height()) break;
    const TColor* row = RowOf(raster, y);
    for (std::size_t c = 0; c < 4; ++c) {
      const std::size_t x = 4 * bx + c;
      if (x >= raster.Width()) break;
      block.Pixels[4 * r + c] = row[x];
      block.Mask |= 1 << (4 * r + c);
    }
  }
  return block;
}

bool SamePixel(TColor decoded, TColor wanted, bool dxt1) {
  if (dxt1) {
    if (wanted.A < Dxt1TransparentBelow) return decoded.A == 0;
    wanted.A = 255;
  }
  return decoded.B == wanted.B && decoded.G == wanted.G && decoded.R == wanted.R &&
         decoded.A == wanted.A;
}

// Whether the block's pixels in both pictures are the same bytes; a block of the whole-block grid
// lies inside both.
bool SameRows(const TRaster& a, const TRaster& b, std::size_t bx, std::size_t by,
              std::size_t across, std::size_t down) {
  if (bx >= across || by >= down) return false;
  for (std::size_t r = 0; r < 4; ++r) {
    if (std::memcmp(RowOf(a, 4 * by + r) + 4 * bx, RowOf(b, 4 * by + r) + 4 * bx,
                    4 * sizeof(TColor)) != 0) {
      return false;
    }
  }
  return true;
}

// What of the block the old bytes already give, where the mask has a pixel. A DXT5 block is two
// halves that decode apart, its alphas and its colours; a DXT1 block is one whole.
enum TOldParts : int { NoPart = 0, OldColours = 1, OldAlphas = 2, OldWhole = 3 };

TOldParts OldPartsOf(const std::array<TColor, 16>& decoded, const TBlockSource& block, bool dxt1) {
  bool colours = true, alphas = true;
  for (int k = 0; k < 16; ++k) {
    if ((block.Mask >> k & 1) == 0) continue;
    const TColor d = decoded[k], p = block.Pixels[k];
    if (dxt1) {
      if (!SamePixel(d, p, true)) return NoPart;
      continue;
    }
    colours = colours && d.B == p.B && d.G == p.G && d.R == p.R;
    alphas = alphas && d.A == p.A;
  }
  return static_cast<TOldParts>((colours ? OldColours : 0) | (alphas ? OldAlphas : 0));
}

// The parts the old picture, decoded before, shows of the block.
TOldParts OldPartsInPicture(const TRaster& old, const TBlockSource& block, std::size_t bx,
                            std::size_t by, bool dxt1) {
  return OldPartsOf(GatherBlock(old, bx, by).Pixels, block, dxt1);
}

// The parts the old block `old` decodes to.
TOldParts OldPartsInBlock(const std::uint8_t* old, const TBlockSource& block, bool dxt1) {
  std::array<TColor, 16> decoded;
  if (dxt1) {
    DecodeDXT1Block(old, decoded.data(), 4, false);
  } else {
    DecodeDXT5Block(old, decoded.data(), 4, false);
  }
  return OldPartsOf(decoded, block, dxt1);
}

// libsquish's colour fit of `fast` and `best`.
int FitOf(TQuality quality) {
  return quality == TQuality::Fast ? squish::kColourRangeFit : squish::kColourIterativeClusterFit;
}

// A DXT5 block's colour half alone, into out + 8: libsquish fits DXT3's colours as it fits
// DXT5's (a test holds it to the same bytes), and the default's fit is the whole block's.
void EncodeColourHalf(const TBlockSource& block, TQuality quality, std::uint8_t* out) {
  if (FitExactly(block.Pixels, block.Mask, false, out + 8)) return;
  if (quality == TQuality::Normal) {
    DefaultColours(block, false, out + 8);
  } else {
    SquishColours(block, false, FitOf(quality), out + 8);
  }
}

// A DXT5 block's alpha half alone, into out: libsquish's BC4 fits its one channel, given as red,
// as DXT5 fits alpha (a test holds it to the same bytes).
void EncodeAlphaHalf(const TBlockSource& block, std::uint8_t* out) {
  std::array<squish::u8, 64> red{};
  for (int k = 0; k < 16; ++k) red[4 * k] = block.Pixels[k].A;
  squish::CompressMasked(red.data(), block.Mask, out, squish::kBc4);
}

// The blocks whose colours no palette holds exactly: `fast` and `best` are libsquish's fits of
// the whole block, the default its own fit of the colours beside libsquish's of the alphas.
void EncodeBlock(const TBlockSource& block, bool dxt1, TQuality quality, std::uint8_t* out) {
  if (FitExactly(block.Pixels, block.Mask, dxt1, dxt1 ? out : out + 8)) {
    if (!dxt1) EncodeAlphaHalf(block, out);
    return;
  }
  if (quality == TQuality::Normal) {
    if (!dxt1) EncodeAlphaHalf(block, out);
    DefaultColours(block, dxt1, dxt1 ? out : out + 8);
    return;
  }
  const TSquishBlock squishBlock = ToSquish(block.Pixels);
  squish::CompressMasked(squishBlock.Rgba.data(), block.Mask, out,
                         (dxt1 ? squish::kDxt1 : squish::kDxt5) | FitOf(quality));
  RefitIndices(dxt1 ? out : out + 8, block, dxt1, dxt1 ? squishBlock.Transparent : 0);
}

struct TGridSize {
  std::size_t Across;
  std::size_t Down;
};

TGridSize GridOf(std::uint16_t width, std::uint16_t height, TBlockGrid grid) {
  if (grid == TBlockGrid::Whole) return {width / 4u, height / 4u};
  return {(width + 3u) / 4u, (height + 3u) / 4u};
}

// What every block of one EncodeBlocks call reads, and where it goes.
struct TEncodeJob {
  const TRaster& Raster;
  TGridSize Grid;
  std::size_t BlockBytes;
  bool Dxt1;
  TQuality Quality;
  const std::uint8_t* OldBlocks;  // OldCount of them
  std::size_t OldCount;
  const TRaster* OldPicture;  // the old blocks as decoded before, or nullptr: decoded here
  std::uint8_t* Out;
};

// The picture decoded before stands for the old blocks of the whole-block grid only.
const TRaster* OldPictureFor(const TRaster& raster, const TEncodeOptions& options) {
  const TRaster* old = options.OldPicture;
  if (options.Grid != TBlockGrid::Whole || old == nullptr || old->Width() != raster.Width() ||
      old->Height() != raster.Height()) {
    return nullptr;
  }
  return old;
}

// What of the gathered block (bx, by) its old bytes `old` (nullptr: none) already give.
TOldParts OldPartsAt(const TEncodeJob& job, const TBlockSource& block, std::size_t bx,
                     std::size_t by, const std::uint8_t* old) {
  if (old == nullptr) return NoPart;
  return job.OldPicture != nullptr ? OldPartsInPicture(*job.OldPicture, block, bx, by, job.Dxt1)
                                   : OldPartsInBlock(old, block, job.Dxt1);
}

// Encodes block (bx, by), keeping what its old bytes give; true when they are kept whole.
bool EncodeBlockAt(const TEncodeJob& job, std::size_t bx, std::size_t by) {
  const std::size_t k = by * job.Grid.Across + bx;
  std::uint8_t* out = job.Out + k * job.BlockBytes;
  const std::uint8_t* old = k < job.OldCount ? job.OldBlocks + k * job.BlockBytes : nullptr;
  // Pixels equal to the old picture's keep the block at once, unread; only the others are
  // gathered, for the finer tests and for the encoder.
  if (old != nullptr && job.OldPicture != nullptr &&
      SameRows(job.Raster, *job.OldPicture, bx, by, job.Grid.Across, job.Grid.Down)) {
    std::copy_n(old, job.BlockBytes, out);
    return true;
  }
  const TBlockSource block = GatherBlock(job.Raster, bx, by);
  const TOldParts parts = OldPartsAt(job, block, bx, by, old);
  if (parts == OldWhole) {
    std::copy_n(old, job.BlockBytes, out);
    return true;
  }
  if (parts == OldAlphas) {  // the colours changed, the alphas did not: DXT5's first half stays
    std::copy_n(old, 8, out);
    EncodeColourHalf(block, job.Quality, out);
  } else if (parts == OldColours) {
    std::copy_n(old + 8, 8, out + 8);
    EncodeAlphaHalf(block, out);
  } else {
    EncodeBlock(block, job.Dxt1, job.Quality, out);
  }
  return false;
}

// Runs work(row) once for each row below rowCount and returns the sum of what the rows return,
// the rows shared among `threads` workers of the pool (none for 0 and 1: all on this thread).
// `work` must be safe to run on several threads at once.
template <typename TWork>
std::size_t ShareRows(std::size_t rowCount, unsigned threads, const TWork& work) {
  std::size_t sum = 0;
  if (threads > 1 && rowCount > 1) {
    base::TPoolJobs<std::size_t> rows;
    rows.Count = rowCount;
    rows.Run = [&](std::size_t row) { return work(row); };
    // Rows hold no memory of their own: any may run while this thread waits for the first.
    const auto workers = static_cast<unsigned>(std::min<std::size_t>(threads, rowCount));
    base::TOrderedPool<std::size_t> pool(std::move(rows), base::TPoolSize{workers, rowCount});
    for (std::size_t row = 0; row < rowCount; ++row) {
      const std::optional<std::size_t> done = pool.Take(row);
      sum += done ? *done : work(row);  // no worker could start: this thread does the row
    }
    return sum;
  }
  for (std::size_t row = 0; row < rowCount; ++row) sum += work(row);
  return sum;
}

}  // namespace

TEncodedBlocks EncodeBlocks(const TRaster& raster, std::uint16_t format,
                            const TEncodeOptions& options, const std::uint8_t* oldBlocks,
                            std::size_t oldBytes) {
  const std::size_t blockBytes = BlockBytesOf(format);  // the format is checked there
  const TGridSize grid = GridOf(raster.Width(), raster.Height(), options.Grid);
  TEncodedBlocks encoded;
  encoded.BlockCount = grid.Across * grid.Down;
  base::SizeTo([&] { encoded.Bytes.resize(encoded.BlockCount * blockBytes); });

  const TEncodeJob job{raster,
                       grid,
                       blockBytes,
                       format == cache::FormatDXT1,
                       options.Quality,
                       oldBlocks,
                       oldBlocks != nullptr ? oldBytes / blockBytes : 0,
                       OldPictureFor(raster, options),
                       encoded.Bytes.data()};
  // Each block depends on its own pixels alone, so rows may go to any thread in any order.
  encoded.BlocksKept = ShareRows(grid.Down, options.Threads, [&](std::size_t by) {
    std::size_t kept = 0;
    for (std::size_t bx = 0; bx < grid.Across; ++bx) kept += EncodeBlockAt(job, bx, by);
    return kept;
  });
  return encoded;
}

TRaster DecodeBlocks(std::uint16_t format, std::uint16_t width, std::uint16_t height,
                     TBlockGrid grid, const std::uint8_t* blocks) {
  const std::size_t blockBytes = BlockBytesOf(format);
  const TRowDecoder decodeRow = format == cache::FormatDXT1 ? DecodeDXT1Blocks : DecodeDXT5Blocks;
  const TGridSize size = GridOf(width, height, grid);
  const std::size_t coveredWidth = std::min<std::size_t>(4 * size.Across, width);
  const std::size_t coveredHeight = std::min<std::size_t>(4 * size.Down, height);
  TRaster raster(width, height, coveredWidth, coveredHeight);
  if (4 * size.Across <= width && 4 * size.Down <= height) {
    // Every block lies inside (always so in the whole-block grid): straight into the rows.
    for (std::size_t by = 0; by < size.Down; ++by) {
      decodeRow(blocks + by * size.Across * blockBytes, size.Across, raster.Row(4 * by),
                raster.RowStep(), false);
    }
    return raster;
  }
  // Blocks reach past the raster: one block row at a time into a strip of four full rows, then
  // the rows that lie inside.
  std::vector<TColor> strip;
  base::SizeTo([&] { strip.resize(16 * size.Across); });
  const std::ptrdiff_t stripStep = static_cast<std::ptrdiff_t>(4 * size.Across);
  for (std::size_t by = 0; by < size.Down; ++by) {
    decodeRow(blocks + by * size.Across * blockBytes, size.Across, strip.data(), stripStep, false);
    for (std::size_t r = 0; r < 4 && 4 * by + r < height; ++r) {
      std::copy_n(strip.data() + r * 4 * size.Across, coveredWidth, raster.Row(4 * by + r));
    }
  }
  return raster;
}

double Psnr(const TRaster& a, const TRaster& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) {
    RequireImageSize({b.Width(), b.Height()}, a.Width(), a.Height());
  }
  const std::size_t count = std::size_t{a.Width()} * a.Height();
  // The four channels are bytes alike: summed byte by byte, in 32-bit parts that cannot
  // overflow (65536 squares of at most 255), so that the loop runs on whole vectors.
  const auto* pa = reinterpret_cast<const std::uint8_t*>(a.BottomUp());
  const auto* pb = reinterpret_cast<const std::uint8_t*>(b.BottomUp());
  constexpr std::size_t Part = 65536;
  const std::size_t bytes = 4 * count;
  std::uint64_t sum = 0;
  for (std::size_t start = 0; start < bytes; start += Part) {
    const std::size_t end = std::min(bytes, start + Part);
    std::uint32_t part = 0;
    for (std::size_t i = start; i < end; ++i) {
      const int d = pa[i] - pb[i];
      part += static_cast<std::uint32_t>(d * d);
    }
    sum += part;
  }
  if (sum == 0) return std::numeric_limits<double>::infinity();
  const double meanSquared = static_cast<double>(sum) / (4.0 * static_cast<double>(count));
  return 10.0 * std::log10(255.0 * 255.0 / meanSquared);
}

}  // namespace image
