// Writes a small sample texture cache of procedural images, for trying the tool by hand.

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "dxt_encoder.h"
#include "program_arguments.h"
#include "support/cache_writer.h"

namespace {

using testing_support::FormatDXT1;
using testing_support::FormatDXT5;
using testing_support::TFixtureTexture;

class TImage {
 public:
  TImage(int width, int height)
      : width_(width),
        height_(height),
        pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {}

  void Set(int x, int y, int r, int g, int b, int a) {
    std::size_t at = 4 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                          static_cast<std::size_t>(x));
    pixels_[at] = static_cast<std::uint8_t>(b);
    pixels_[at + 1] = static_cast<std::uint8_t>(g);
    pixels_[at + 2] = static_cast<std::uint8_t>(r);
    pixels_[at + 3] = static_cast<std::uint8_t>(a);
  }

  int Width() const { return width_; }
  int Height() const { return height_; }
  const std::vector<std::uint8_t>& Pixels() const { return pixels_; }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> pixels_;
};

// A fixed-seed generator so every run writes the same bytes.
class TLcg {
 public:
  explicit TLcg(std::uint32_t seed) : state_(seed) {}
  int Next() {
    state_ = state_ * 1664525u + 1013904223u;
    // Takes the top byte, 0..255, because the low bits of a generator like this repeat after short
    // periods.
    return static_cast<int>(state_ >> 24);
  }

 private:
  std::uint32_t state_;
};

// 0..255..0 over a period of 256; integer only, so the output does not depend on libm.
int Triangle(int phase) {
  // The mask folds larger phases back into one period. Results are even and peak at 254: phases
  // 127 and 128 both give 254, and 255 gives 0.
  int p = phase & 255;
  return p < 128 ? p * 2 : (255 - p) * 2;
}

TFixtureTexture MakeTexture(const std::string& name, std::uint16_t format, const TImage& image) {
  TFixtureTexture texture;
  texture.Name = name;
  texture.Format = format;
  texture.Width = static_cast<std::uint16_t>(image.Width());
  texture.Height = static_cast<std::uint16_t>(image.Height());
  // Any format but FormatDXT1 is encoded as DXT5. Image sides must be multiples of 4, or the
  // encoder throws.
  texture.Blocks = format == FormatDXT1
                       ? tools::EncodeDXT1(image.Pixels(), image.Width(), image.Height())
                       : tools::EncodeDXT5(image.Pixels(), image.Width(), image.Height());
  return texture;
}

// The texture of `image` with a mip chain down to 1x1 after the top level, as a game keeps its
// mipmaps and as the tool's import makes them: the export shows the top level, --import makes
// the levels anew from an edited image, and the DDS export holds them all.
TFixtureTexture WithMipmaps(const std::string& name, std::uint16_t format, const TImage& image) {
  TFixtureTexture texture = MakeTexture(name, format, image);
  texture.Blocks = tools::EncodeWithMipChain(format, image.Pixels(), image.Width(), image.Height());
  return texture;
}

TImage Checker() {
  TImage image(64, 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      // The 8-pixel squares line up with the 4x4 blocks, so each block has a single colour and
      // takes the equal-endpoint path of EncodeFourColour.
      bool light = ((x / 8) + (y / 8)) % 2 == 0;
      if (light) {
        image.Set(x, y, 240, 240, 230, 255);
      } else {
        image.Set(x, y, 40, 40, 120, 255);
      }
    }
  }
  return image;
}

TImage Gradient() {
  TImage image(128, 64);
  for (int y = 0; y < 64; ++y) {
    // x * 2 ends at 254 and y * 4 at 252, so no channel leaves the byte range.
    for (int x = 0; x < 128; ++x) image.Set(x, y, x * 2, y * 4, 255 - x * 2, 255);
  }
  return image;
}

TImage Plasma() {
  TImage image(64, 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      int v = (Triangle(x * 8) + Triangle(y * 6) + Triangle((x + y) * 4)) / 3;
      // Offsets of 85 and 170 set the channels a third of a period apart. Alpha is 128 at x = 0,
      // 254 at x = 16 and 0 at x = 48.
      image.Set(x, y, Triangle(v + 0), Triangle(v + 85), Triangle(v + 170), Triangle(x * 4 + 64));
    }
  }
  return image;
}

TImage Disc() {
  TImage image(64, 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      // Doubling puts the centre between texels 31 and 32 without fractions. At (45, 31) dx is 27,
      // dy is -1 and d2 is 730, giving alpha 226 and green 166.
      int dx = 2 * x + 1 - 64;
      int dy = 2 * y + 1 - 64;
      int d2 = dx * dx + dy * dy;  // in half-pixel units, radius 28 px
      if (d2 > 56 * 56) {
        image.Set(x, y, 0, 0, 0, 0);
      } else {
        int alpha = 255 - d2 * 128 / (56 * 56);  // fades towards the rim
        image.Set(x, y, 255, 200 - d2 * 150 / (56 * 56), 40, alpha);
      }
    }
  }
  return image;
}

TImage Cutout() {
  // The bars are 10 wide and so end inside a block: columns 8 to 11 mix opaque texels and holes,
  // which brings three-colour mode into use beside four-colour mode.
  TImage image(64, 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) {
      // A grille: opaque bars with holes between them.
      bool hole = (x % 16) >= 10 || (y % 16) >= 12;
      if (hole) {
        image.Set(x, y, 0, 0, 0, 0);
      } else {
        image.Set(x, y, 60 + x * 3, 180, 60 + y * 4, 255);
      }
    }
  }
  return image;
}

TImage Noise() {
  TImage image(32, 32);
  TLcg lcg(0x6d6f7276u);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Separate statements fix the order of the draws; as arguments of one call they could be
      // evaluated in another order and change the bytes.
      int r = lcg.Next();
      int g = lcg.Next();
      int b = lcg.Next();
      int a = lcg.Next();
      image.Set(x, y, r, g, b, a);
    }
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  const int status = tools::ReadProgramArguments(
      argc, argv, "morvex_make_sample",
      "Usage: morvex_make_sample [--] DIR\n"
      "Writes a sample texture cache of six procedural textures in three folders (ui/, fonts/,\n"
      "world/; DXT1 and DXT5, some with alpha, one with mipmaps) into DIR, made with its parents\n"
      "if missing: texture.cache.hdr.rtc and texture.cache.data.rtc, the same bytes every run.\n"
      "Put -- before a DIR that begins with -.\n",
      folder);
  if (status >= 0) return status;
  try {
    std::filesystem::create_directories(folder);
    const std::vector<TFixtureTexture> textures = {
        MakeTexture("ui/button", FormatDXT5, Disc()),
        MakeTexture("ui/icons", FormatDXT1, Cutout()),
        MakeTexture("ui/logo", FormatDXT5, Plasma()),
        MakeTexture("fonts/main", FormatDXT1, Checker()),
        MakeTexture("world/grass", FormatDXT1, Gradient()),
        WithMipmaps("world/rock", FormatDXT5, Noise()),
    };
    testing_support::WriteCache(folder, textures);
  } catch (const std::exception& e) {
    std::cerr << "morvex_make_sample: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
