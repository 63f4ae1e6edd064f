// The downscaling of mip levels: the import's alpha-weighted 2x2 box of the level above
// (image::NextMipLevel) against stb_image_resize's filters, on the big profile's pictures as the
// import sees them (the top levels decoded), for quality and speed.
//
//   morvex_bench_mips CACHE_DIR [MAX_SIDE [EVERY]]
//
// Quality: the PSNR of every level below the top one against a reference made from the top level
// itself by a Lanczos-3 filter in double precision, alpha-weighted (premultiplied), compared in
// premultiplied values, so that the colour of a transparent pixel counts for nothing. Speed: the
// time to make every level of a chain to 1x1, per pixel of the top level, on one thread. Textures
// of at most MAX_SIDE (default 256) pixels a side, every EVERY-th (default 2): the reference costs
// far more than any candidate.

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image_resize.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cache/catalogue.h"
#include "image/mip_levels.h"
#include "image/texture.h"

namespace {

using image::TColor;
using image::TRaster;

struct TPicture {  // B, G, R, A a pixel, rows top first
  int Width = 0, Height = 0;
  std::vector<unsigned char> Pixels;
};

TPicture PictureOf(const TRaster& raster) {
  TPicture p{raster.Width(), raster.Height(), {}};
  p.Pixels.resize(std::size_t{4} * p.Width * p.Height);
  for (int y = 0; y < p.Height; ++y) {
    const TColor* row = raster.Row(static_cast<std::size_t>(y));
    for (int x = 0; x < p.Width; ++x) {
      unsigned char* o = &p.Pixels[4 * (std::size_t{static_cast<unsigned>(y)} * p.Width + x)];
      o[0] = row[x].B, o[1] = row[x].G, o[2] = row[x].R, o[3] = row[x].A;
    }
  }
  return p;
}

TPicture Stb(const TPicture& in, int width, int height, stbir_filter filter) {
  TPicture out{width, height, std::vector<unsigned char>(std::size_t{4} * width * height)};
  stbir_resize_uint8_generic(in.Pixels.data(), in.Width, in.Height, 0, out.Pixels.data(), width,
                             height, 0, 4, 3, 0, STBIR_EDGE_CLAMP, filter, STBIR_COLORSPACE_LINEAR,
                             nullptr);
  return out;
}

double Lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1;
  if (x >= 3) return 0;
  const double pi = 3.14159265358979323846;
  return 3 * std::sin(pi * x) * std::sin(pi * x / 3) / (pi * pi * x * x);
}

// One separable pass of the reference over premultiplied values: `across` or down.
std::vector<double> Pass(const std::vector<double>& in, int w, int h, int to, bool across) {
  const int n = across ? w : h, lines = across ? h : w;
  const int outW = across ? to : w;
  std::vector<double> out(std::size_t{4} * (across ? to * h : w * to));
  const double scale = double(n) / to;
  for (int o = 0; o < to; ++o) {
    const double centre = (o + 0.5) * scale;
    std::vector<std::pair<int, double>> taps;
    double sum = 0;
    for (int i = int(std::floor(centre - 3 * scale)); i <= int(std::ceil(centre + 3 * scale));
         ++i) {
      const double weight = Lanczos3((i + 0.5 - centre) / scale);
      if (weight == 0) continue;
      taps.emplace_back(std::clamp(i, 0, n - 1), weight);
      sum += weight;
    }
    for (int l = 0; l < lines; ++l) {
      double acc[4] = {};
      for (const auto& [i, weight] : taps) {
        const double* p = &in[4 * (across ? std::size_t(l) * w + i : std::size_t(i) * w + l)];
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * weight / sum;
      }
      double* q = &out[4 * (across ? std::size_t(l) * outW + o : std::size_t(o) * outW + l)];
      for (int c = 0; c < 4; ++c) q[c] = std::clamp(acc[c], 0.0, 255.0);
    }
  }
  return out;
}

std::vector<double> Reference(const TPicture& top, int width, int height) {
  std::vector<double> premultiplied(top.Pixels.size());
  for (std::size_t i = 0; i < premultiplied.size(); i += 4) {
    const double alpha = top.Pixels[i + 3];
    for (int c = 0; c < 3; ++c) premultiplied[i + c] = top.Pixels[i + c] * alpha / 255;
    premultiplied[i + 3] = alpha;
  }
  return Pass(Pass(premultiplied, top.Width, top.Height, width, true), width, top.Height, height,
              false);
}

double SquaredError(const TPicture& level, const std::vector<double>& reference) {
  double error = 0;
  for (std::size_t i = 0; i < reference.size(); i += 4) {
    const double alpha = level.Pixels[i + 3];
    for (int c = 0; c < 3; ++c) {
      const double d = level.Pixels[i + c] * alpha / 255 - reference[i + c];
      error += d * d;
    }
    error += (alpha - reference[i + 3]) * (alpha - reference[i + 3]);
  }
  return error;
}

struct TCandidate {
  const char* Name;
  stbir_filter Filter;  // STBIR_FILTER_DEFAULT: the import's own halving
  bool FromTop;         // each level from the top level, not from the one above
  double Error = 0, Seconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: morvex_bench_mips CACHE_DIR [MAX_SIDE [EVERY]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int maxSide = argc > 2 ? std::stoi(argv[2]) : 256;
  const std::size_t every = argc > 3 ? std::stoul(argv[3]) : 2;
  std::vector<cache::TTexture> textures;
  cache::TNameStore names;
  cache::ReadCatalogue(dir + "/texture.cache.hdr.rtc", textures, names);
  TCandidate candidates[] = {
      {"the import's 2x2 box, from the level above", STBIR_FILTER_DEFAULT, false},
      {"stb box, from the level above", STBIR_FILTER_BOX, false},
      {"stb triangle, from the level above", STBIR_FILTER_TRIANGLE, false},
      {"stb cubic B-spline, from the level above", STBIR_FILTER_CUBICBSPLINE, false},
      {"stb Mitchell, from the level above", STBIR_FILTER_MITCHELL, false},
      {"stb Catmull-Rom, from the level above", STBIR_FILTER_CATMULLROM, false},
      {"stb Mitchell, from the top level", STBIR_FILTER_MITCHELL, true},
      {"stb Catmull-Rom, from the top level", STBIR_FILTER_CATMULLROM, true},
  };
  double samples = 0, topPixels = 0;
  std::size_t count = 0;
  image::TDecodeOptions decode;
  decode.DataFile = dir + "/texture.cache.data.rtc";
  for (std::size_t t = 0; t < textures.size(); t += every) {
    const cache::TTexture& texture = textures[t];
    if (texture.Width > maxSide || texture.Height > maxSide) continue;
    const cache::TFragment& f = texture.Fragments[0];
    const image::TDecodedTexture decoded =
        image::DecodeTexture(texture.Format, f.Offset, f.PackedSize, f.UnpackedSize, texture.Width,
                             texture.Height, decode);
    const TRaster& topRaster = *decoded.Raster;
    const TPicture top = PictureOf(topRaster);
    ++count;
    topPixels += double(top.Width) * top.Height;
    std::vector<std::pair<int, int>> sizes;
    std::vector<std::vector<double>> references;
    for (int w = top.Width, h = top.Height; w > 1 || h > 1;) {
      w = std::max(1, w / 2), h = std::max(1, h / 2);
      sizes.emplace_back(w, h);
      references.push_back(Reference(top, w, h));
      samples += 4.0 * w * h;
    }
    for (TCandidate& c : candidates) {
      std::vector<TPicture> levels;
      const auto start = std::chrono::steady_clock::now();
      if (c.Filter == STBIR_FILTER_DEFAULT) {
        TRaster level = image::NextMipLevel(topRaster);
        for (std::size_t k = 0; k < sizes.size(); ++k) {
          levels.push_back(PictureOf(level));  // the copy is not timed below
          if (k + 1 < sizes.size()) level = image::NextMipLevel(level);
        }
      } else {
        const TPicture* above = &top;
        for (const auto& [w, h] : sizes) {
          levels.push_back(Stb(c.FromTop ? top : *above, w, h, c.Filter));
          above = &levels.back();
        }
      }
      double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (c.Filter == STBIR_FILTER_DEFAULT) {
        // Timed again without the copies out of the rasters.
        const auto again = std::chrono::steady_clock::now();
        TRaster level = image::NextMipLevel(topRaster);
        for (std::size_t k = 1; k < sizes.size(); ++k) level = image::NextMipLevel(level);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count();
      }
      c.Seconds += seconds;
      for (std::size_t k = 0; k < levels.size(); ++k)
        c.Error += SquaredError(levels[k], references[k]);
    }
  }
  std::printf("%zu textures of at most %d px a side, %.1f Mpx of top levels\n", count, maxSide,
              topPixels / 1e6);
  for (const TCandidate& c : candidates) {
    std::printf("%-46s PSNR %.2f dB  %6.2f ns per top-level pixel\n", c.Name,
                10 * std::log10(255.0 * 255.0 / (c.Error / samples)), c.Seconds * 1e9 / topPixels);
  }
  return 0;
}
