#pragma once

// Procedural pictures of the kinds a game's textures show (terrain and rock, skies, gradients,
// decals), for the generators of caches: the benchmark's and the realistic one in tools/. Seeded,
// so the same recipe always paints the same pixels; integer and float arithmetic only, no state.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tools {

inline std::uint64_t SplitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline double Uniform(std::uint64_t& state) {
  return (SplitMix(state) >> 11) * (1.0 / 9007199254740992.0);
}

enum class TPictureKind { Noise, Plasma, Gradient, Shapes };

struct TPictureRecipe {
  TPictureKind Kind = TPictureKind::Noise;
  int Width = 0;
  int Height = 0;
  std::uint64_t Seed = 0;
  bool Alpha = false;  // the smooth kinds get a noise mask as alpha; Shapes always has its own
};

// Lattice value noise: cheap, and its octaves give the mottled look of terrain and rock.
class TValueNoise {
 public:
  explicit TValueNoise(std::uint64_t seed) {
    for (float& v : lattice_) v = static_cast<float>(Uniform(seed));
  }
  float At(float x, float y) const {
    const int xi = static_cast<int>(std::floor(x));
    const int yi = static_cast<int>(std::floor(y));
    const float fx = x - xi;
    const float fy = y - yi;
    const float sx = fx * fx * (3 - 2 * fx);
    const float sy = fy * fy * (3 - 2 * fy);
    const float a = Cell(xi, yi), b = Cell(xi + 1, yi);
    const float c = Cell(xi, yi + 1), d = Cell(xi + 1, yi + 1);
    return (a + (b - a) * sx) + ((c + (d - c) * sx) - (a + (b - a) * sx)) * sy;
  }
  float Fbm(float x, float y) const {
    float sum = 0, amplitude = 0.5f;
    for (int octave = 0; octave < 4; ++octave) {
      sum += amplitude * At(x, y);
      x *= 2.03f;
      y *= 2.03f;
      amplitude *= 0.5f;
    }
    return sum / 0.9375f;
  }

 private:
  float Cell(int x, int y) const { return lattice_[(x & 255) + 256 * (y & 255)]; }
  float lattice_[256 * 256];
};

inline std::uint8_t Byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f);
}

struct TRgb {
  float R, G, B;
};

inline TRgb RandomColour(std::uint64_t& rng) {
  return {static_cast<float>(Uniform(rng)), static_cast<float>(Uniform(rng)),
          static_cast<float>(Uniform(rng))};
}

// Texel-sized grain: painted and photographed textures are never smooth at the scale of a
// block, and without it the blocks deflate far better than real ones.
inline float Grain(int x, int y, std::uint32_t seed) {
  std::uint32_t h = (static_cast<std::uint32_t>(x) * 73856093u) ^
                    (static_cast<std::uint32_t>(y) * 19349663u) ^ seed;
  h = (h ^ (h >> 15)) * 0x2C1B3C6Du;
  return ((h >> 24) / 255.0f - 0.5f) * 0.08f;
}

inline void Put(std::uint8_t* p, const TRgb& a, const TRgb& b, float t, float alpha) {
  p[0] = Byte(a.R + (b.R - a.R) * t);
  p[1] = Byte(a.G + (b.G - a.G) * t);
  p[2] = Byte(a.B + (b.B - a.B) * t);
  p[3] = Byte(alpha);
}

inline std::uint8_t* PixelAt(std::vector<std::uint8_t>& rgba, int w, int x, int y) {
  return &rgba[4 * (static_cast<std::size_t>(y) * w + x)];
}

// RGBA, rows top first, as squish takes them.
inline std::vector<std::uint8_t> PaintPicture(const TPictureRecipe& task) {
  const int w = task.Width, h = task.Height;
  std::vector<std::uint8_t> rgba(std::size_t{4} * w * h);
  std::uint64_t rng = task.Seed;
  const TValueNoise noise(SplitMix(rng));
  const TRgb low = RandomColour(rng), high = RandomColour(rng);
  // Features of 8 to 64 texels whatever the size: detail is laid down per texel.
  const float scale = 1.0f / static_cast<float>(8 + 56 * Uniform(rng));
  const auto grainSeed = static_cast<std::uint32_t>(SplitMix(rng));
  auto alphaAt = [&](int x, int y) {
    if (!task.Alpha) return 1.0f;
    return std::clamp((noise.Fbm(x * scale * 0.5f + 91.0f, y * scale * 0.5f) - 0.35f) * 4, 0.0f,
                      1.0f);
  };
  switch (task.Kind) {
    case TPictureKind::Noise:
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          Put(PixelAt(rgba, w, x, y), low, high,
              noise.Fbm(x * scale, y * scale) + Grain(x, y, grainSeed), alphaAt(x, y));
        }
      }
      break;
    case TPictureKind::Plasma: {
      const float fx = static_cast<float>(6.28 / (32 + 224 * Uniform(rng)));
      const float fy = static_cast<float>(6.28 / (32 + 224 * Uniform(rng)));
      std::vector<float> across(w), down(h);
      for (int x = 0; x < w; ++x) across[x] = std::sin(x * fx);
      for (int y = 0; y < h; ++y) down[y] = std::sin(y * fy);
      const float cx = w * 0.5f, cy = h * 0.5f, fr = 2 * fx;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const float r = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy));
          const float v = (across[x] + down[y] + std::sin(r * fr) + 3) / 6 + Grain(x, y, grainSeed);
          Put(PixelAt(rgba, w, x, y), low, high, v, alphaAt(x, y));
        }
      }
      break;
    }
    case TPictureKind::Gradient: {
      const double angle = 6.28 * Uniform(rng);
      const float dx = static_cast<float>(std::cos(angle)) / w;
      const float dy = static_cast<float>(std::sin(angle)) / h;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const float grain =
              (noise.At(x * 0.7f, y * 0.7f) - 0.5f) * 0.04f + Grain(x, y, grainSeed);
          Put(PixelAt(rgba, w, x, y), low, high, 0.5f + x * dx + y * dy + grain, alphaAt(x, y));
        }
      }
      break;
    }
    case TPictureKind::Shapes: {
      // Soft-edged discs and boxes on a clear background: decals, foliage cards, UI pieces.
      std::fill(rgba.begin(), rgba.end(), 0);
      const int count = 3 + static_cast<int>(8 * Uniform(rng));
      for (int s = 0; s < count; ++s) {
        const TRgb colour = RandomColour(rng);
        const bool disc = Uniform(rng) < 0.5;
        const float cx = static_cast<float>(w * Uniform(rng));
        const float cy = static_cast<float>(h * Uniform(rng));
        const float rx = static_cast<float>(w * (0.05 + 0.25 * Uniform(rng)));
        const float ry = static_cast<float>(h * (0.05 + 0.25 * Uniform(rng)));
        const float edge = 1.5f + 0.02f * std::max(rx, ry);
        const int x0 = std::max(0, static_cast<int>(cx - rx - edge));
        const int x1 = std::min(w - 1, static_cast<int>(cx + rx + edge));
        const int y0 = std::max(0, static_cast<int>(cy - ry - edge));
        const int y1 = std::min(h - 1, static_cast<int>(cy + ry + edge));
        for (int y = y0; y <= y1; ++y) {
          for (int x = x0; x <= x1; ++x) {
            const float ux = (x - cx) / rx, uy = (y - cy) / ry;
            const float d =
                disc ? std::sqrt(ux * ux + uy * uy) : std::max(std::fabs(ux), std::fabs(uy));
            const float cover = std::clamp((1 - d) * std::min(rx, ry) / edge, 0.0f, 1.0f);
            if (cover <= 0) continue;
            std::uint8_t* p = PixelAt(rgba, w, x, y);
            const float shade = 0.8f + 0.2f * noise.At(x * 0.1f, y * 0.1f) + Grain(x, y, grainSeed);
            const float a = p[3] / 255.0f;
            const float outA = cover + a * (1 - cover);
            auto mix = [&](std::uint8_t old, float c) {
              return Byte((c * shade * cover + old / 255.0f * a * (1 - cover)) / outA);
            };
            p[0] = mix(p[0], colour.R);
            p[1] = mix(p[1], colour.G);
            p[2] = mix(p[2], colour.B);
            p[3] = Byte(outA);
          }
        }
      }
      break;
    }
  }
  return rgba;
}

}  // namespace tools
