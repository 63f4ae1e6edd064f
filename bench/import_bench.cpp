// The helpers of the import benchmark (bench/import.sh):
//
//   morvex_bench_import edit pixel|blocks|channels|repaint|rotate CATALOGUE DIR
//       changes every texture's PNG beneath DIR: one pixel (pixel), or every pixel so that no
//       block stays, in red and blue (blocks: a DXT5 block's alpha half stays) or in all four
//       channels (channels: no half stays), each pixel as its colour says, so that a block keeps
//       the four colours or fewer of its decode; or every pixel's colour by a few levels of its
//       own (repaint), so that a block holds as many colours as a painted picture's; or the
//       colour channels rotated (R from G, G from B, B from R) and all four blurred by a Gaussian
//       of sigma 1.5 (rotate: the edit of a repainting, whose blocks have 16 colours where a
//       decoded block has at most 4); written
//       with the tool's PNG writer
//   morvex_bench_import floor fast|normal|best CATALOGUE DIR
//       the floor: libsquish's own CompressImage of the same PNG images into the textures'
//       formats, on the calling thread; the images are read first, untimed. Prints the seconds
//       the compression took.
//   morvex_bench_import psnr
//       reads an import's report on standard input, prints the mean PSNR of its Replaced lines
//   morvex_bench_import copy-named CATALOGUE DATA OUT
//       the floor of --cache-out: every fragment the catalogue names copied from DATA into the
//       new file OUT with copy_file_range, in catalogue order (fragments that follow each other
//       in one call), then synced; the catalogue is read first, untimed. Prints the seconds.
//   morvex_bench_import formats CATALOGUE
//       prints each texture's block format and name, "dxt1 NAME" or "dxt5 NAME", a line each
//   morvex_bench_import peer-psnr CATALOGUE PICTURES DDS
//       the mean PSNR of another encoder's output as the import reports its own: each texture's
//       DDS/NAME.dds (its top level's blocks) decoded by this tool's decoder against
//       PICTURES/NAME.png; prints the mean, the count and the count of missing files

#include <fcntl.h>
#include <squish.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file.h"
#include "cache/catalogue.h"
#include "image/encode.h"
#include "image/png.h"
#include "image/raster.h"
#include "image/read_image.h"

namespace {

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  base::TFile file = base::TFile::OpenForReading(path);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1 << 16];
  for (std::size_t n; (n = file.ReadUpTo(buffer, sizeof buffer)) > 0;) {
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

image::TRaster ReadPicture(const std::string& path) {
  const std::vector<std::uint8_t> bytes = ReadAll(path);
  return image::ReadPng(bytes.data(), bytes.size());
}

std::vector<cache::TTexture> Textures(const std::string& catalogue, cache::TNameStore& names) {
  std::vector<cache::TTexture> textures;
  cache::ReadCatalogue(catalogue, textures, names);
  return textures;
}

// The colour channels rotated, then all four blurred by a Gaussian of sigma 1.5 (radius 5, the
// edges clamped), a row pass and a column pass.
void RotateAndBlur(image::TRaster& raster) {
  constexpr int radius = 5;
  constexpr double sigma = 1.5;
  double weights[2 * radius + 1], total = 0;
  for (int i = -radius; i <= radius; ++i) {
    total += weights[i + radius] = std::exp(-0.5 * i * i / (sigma * sigma));
  }
  for (double& w : weights) w /= total;
  const int width = raster.Width(), height = raster.Height();
  std::vector<double> a(std::size_t{4} * width * height), b(a.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const image::TColor c = raster.Row(y)[x];
      double* p = &a[4 * (std::size_t{static_cast<unsigned>(y)} * width + x)];
      p[0] = c.R, p[1] = c.B, p[2] = c.G, p[3] = c.A;  // B from R, G from B, R from G
    }
  }
  const auto pass = [&](const std::vector<double>& from, std::vector<double>& to, int dx, int dy) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        double sum[4] = {};
        for (int i = -radius; i <= radius; ++i) {
          const int sx = std::clamp(x + i * dx, 0, width - 1),
                    sy = std::clamp(y + i * dy, 0, height - 1);
          const double* p = &from[4 * (std::size_t{static_cast<unsigned>(sy)} * width + sx)];
          for (int c = 0; c < 4; ++c) sum[c] += weights[i + radius] * p[c];
        }
        double* q = &to[4 * (std::size_t{static_cast<unsigned>(y)} * width + x)];
        for (int c = 0; c < 4; ++c) q[c] = sum[c];
      }
    }
  };
  pass(a, b, 1, 0);
  pass(b, a, 0, 1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double* p = &a[4 * (std::size_t{static_cast<unsigned>(y)} * width + x)];
      const auto byte = [](double v) {
        return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      };
      raster.Row(y)[x] = {byte(p[0]), byte(p[1]), byte(p[2]), byte(p[3])};
    }
  }
}

int Edit(const std::string& mode, const std::string& catalogue, const std::string& dir) {
  if (mode != "pixel" && mode != "blocks" && mode != "channels" && mode != "repaint" &&
      mode != "rotate") {
    throw std::runtime_error("no such edit: " + mode);
  }
  cache::TNameStore names;
  for (const cache::TTexture& texture : Textures(catalogue, names)) {
    const std::string path = dir + "/" + std::string(texture.Name) + ".png";
    image::TRaster raster = ReadPicture(path);
    if (mode == "pixel") {
      raster.Row(1)[1].R ^= 0x40;
    } else if (mode == "repaint") {
      for (std::size_t y = 0; y < raster.Height(); ++y) {
        for (std::size_t x = 0; x < raster.Width(); ++x) {
          image::TColor& c = raster.Row(y)[x];
          std::uint32_t h = static_cast<std::uint32_t>(x * 73856093u ^ y * 19349663u);
          for (std::uint8_t* channel : {&c.B, &c.G, &c.R}) {
            h = (h ^ (h >> 15)) * 0x2C1B3C6Du;
            const int v = *channel + static_cast<int>(h >> 28) - 8;  // -8 to +7, and 24 up
            *channel = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
          }
          c.R = static_cast<std::uint8_t>(c.R < 128 ? c.R + 24 : c.R - 24);
        }
      }
    } else if (mode == "rotate") {
      RotateAndBlur(raster);
    } else {
      // Every pixel a few levels over: no block decodes to its pixels any more.
      for (std::size_t y = 0; y < raster.Height(); ++y) {
        for (std::size_t x = 0; x < raster.Width(); ++x) {
          image::TColor& c = raster.Row(y)[x];
          c.R = static_cast<std::uint8_t>(c.R < 128 ? c.R + 24 : c.R - 24);
          c.B = static_cast<std::uint8_t>(c.B < 128 ? c.B + 16 : c.B - 16);
          if (mode == "channels") {
            c.G = static_cast<std::uint8_t>(c.G < 128 ? c.G + 20 : c.G - 20);
            c.A = static_cast<std::uint8_t>(c.A < 128 ? c.A + 12 : c.A - 12);
          }
        }
      }
    }
    base::TFile out(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!out.IsOpen()) throw std::runtime_error("cannot write " + path);
    image::WritePng(out, raster);
    out.Close();
  }
  return 0;
}

int Floor(const std::string& quality, const std::string& catalogue, const std::string& dir) {
  cache::TNameStore names;
  struct TJob {
    std::vector<squish::u8> Rgba;
    int Width, Height, Flags;
    std::vector<squish::u8> Blocks;
  };
  std::vector<TJob> jobs;
  const int fit = quality == "fast"   ? squish::kColourRangeFit
                  : quality == "best" ? squish::kColourIterativeClusterFit
                                      : squish::kColourClusterFit;
  for (const cache::TTexture& texture : Textures(catalogue, names)) {
    const image::TRaster raster = ReadPicture(dir + "/" + std::string(texture.Name) + ".png");
    TJob job;
    job.Width = raster.Width();
    job.Height = raster.Height();
    job.Flags = (texture.Format == cache::FormatDXT1 ? squish::kDxt1 : squish::kDxt5) | fit;
    job.Rgba.resize(std::size_t{4} * job.Width * job.Height);
    for (int y = 0; y < job.Height; ++y) {
      const image::TColor* row = const_cast<image::TRaster&>(raster).Row(y);
      for (int x = 0; x < job.Width; ++x) {
        squish::u8* p = &job.Rgba[4 * (std::size_t{static_cast<unsigned>(y)} * job.Width + x)];
        p[0] = row[x].R, p[1] = row[x].G, p[2] = row[x].B, p[3] = row[x].A;
      }
    }
    job.Blocks.resize(squish::GetStorageRequirements(job.Width, job.Height, job.Flags));
    jobs.push_back(std::move(job));
  }
  const auto start = std::chrono::steady_clock::now();
  for (TJob& job : jobs) {
    squish::CompressImage(job.Rgba.data(), job.Width, job.Height, job.Blocks.data(), job.Flags);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.4f\n", took.count());
  return 0;
}

int Formats(const std::string& catalogue) {
  cache::TNameStore names;
  for (const cache::TTexture& texture : Textures(catalogue, names)) {
    std::printf("%s %s\n", texture.Format == cache::FormatDXT1 ? "dxt1" : "dxt5",
                std::string(texture.Name).c_str());
  }
  return 0;
}

int PeerPsnr(const std::string& catalogue, const std::string& pictures, const std::string& dds) {
  cache::TNameStore names;
  double sum = 0;
  std::size_t count = 0, missing = 0;
  for (const cache::TTexture& texture : Textures(catalogue, names)) {
    const std::string name(texture.Name);
    if (::access((dds + "/" + name + ".dds").c_str(), R_OK) != 0) {
      ++missing;
      continue;
    }
    const std::vector<std::uint8_t> bytes = ReadAll(dds + "/" + name + ".dds");
    const image::TImage read = image::ReadDds(bytes.data(), bytes.size(),
                                              image::TImageSize{texture.Width, texture.Height});
    if (!read.Dds) throw std::runtime_error(name + ".dds holds no DXT1 or DXT5 blocks");
    const image::TDdsImage& blocks = *read.Dds;
    image::RequireDdsFormat(blocks.Format, texture.Format);
    const std::vector<std::uint8_t> whole = image::WholeBlocksOf(blocks);
    const image::TRaster picture = ReadPicture(pictures + "/" + name + ".png");
    sum += image::Psnr(picture, image::DecodeBlocks(texture.Format, texture.Width, texture.Height,
                                                    image::TBlockGrid::Whole, whole.data()));
    ++count;
  }
  std::printf("%.2f %zu %zu\n", count > 0 ? sum / static_cast<double>(count) : 0.0, count, missing);
  return 0;
}

int MeanPsnr() {
  double sum = 0;
  std::size_t count = 0, lossless = 0;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("Replaced(", 0) != 0) continue;
    const std::size_t at = line.find("): PSNR ");
    if (at == std::string::npos) {
      ++lossless;
      continue;
    }
    sum += std::strtod(line.c_str() + at + 8, nullptr);
    ++count;
  }
  std::printf("%.2f %zu %zu\n", count > 0 ? sum / static_cast<double>(count) : 0.0, count,
              lossless);
  return 0;
}

int CopyNamed(const std::string& catalogue, const std::string& data, const std::string& out) {
  std::vector<cache::TTexture> textures;
  cache::TNameStore names;
  cache::ReadCatalogue(catalogue, textures, names);
  const auto start = std::chrono::steady_clock::now();
  base::TFile from = base::TFile::OpenForReading(data);
  base::TFile to(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!to.IsOpen()) throw std::runtime_error("cannot make " + out);
  loff_t runFrom = 0;
  std::uint64_t runLength = 0;
  const auto flush = [&] {
    while (runLength > 0) {
      const ssize_t n = ::copy_file_range(from.Fd(), &runFrom, to.Fd(), nullptr, runLength, 0);
      if (n <= 0) throw std::runtime_error("copy_file_range failed");
      runLength -= static_cast<std::uint64_t>(n);
    }
  };
  for (const cache::TTexture& texture : textures) {
    for (const cache::TFragment& f : texture.Fragments) {
      if (runLength > 0 && static_cast<std::uint64_t>(runFrom) + runLength != f.Offset) flush();
      if (runLength == 0) runFrom = f.Offset;
      runLength += std::uint64_t{f.PackedSize} + 2;
    }
  }
  flush();
  to.Sync();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n", took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 4 && a[0] == "edit") return Edit(a[1], a[2], a[3]);
    if (a.size() == 4 && a[0] == "floor") return Floor(a[1], a[2], a[3]);
    if (a.size() == 1 && a[0] == "psnr") return MeanPsnr();
    if (a.size() == 4 && a[0] == "copy-named") return CopyNamed(a[1], a[2], a[3]);
    if (a.size() == 2 && a[0] == "formats") return Formats(a[1]);
    if (a.size() == 4 && a[0] == "peer-psnr") return PeerPsnr(a[1], a[2], a[3]);
    std::fprintf(stderr,
                 "usage: morvex_bench_import edit pixel|blocks|channels|repaint|rotate CATALOGUE DIR\n"
                 "       morvex_bench_import floor fast|normal|best CATALOGUE DIR\n"
                 "       morvex_bench_import psnr < REPORT\n"
                 "       morvex_bench_import copy-named CATALOGUE DATA OUT\n"
                 "       morvex_bench_import formats CATALOGUE\n"
                 "       morvex_bench_import peer-psnr CATALOGUE PICTURES DDS\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
