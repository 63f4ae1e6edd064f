// Writes a texture cache that looks like a game's, for testers and tool writers: folders of
// terrain, props, foliage, skies, particles, HUD pieces, icons, fonts and characters, DXT1 and
// DXT5, opaque, cut-out and soft alpha, mip chains to 1x1 and to 4x4, sides up to 2048, and
// textures made from the photos an installed package brings (JPEG and PNG files beneath
// /usr/share/backgrounds and /usr/share/wallpapers). Blocks and mip levels are those of the tool's
// own encoder, so an untouched export imports as unchanged.

// stb_image (libstb-dev, which the tool's TGA reader uses too) reads the photos: JPEG and PNG.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb_image.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "dxt_encoder.h"
#include "pictures.h"
#include "program_arguments.h"
#include "support/cache_writer.h"

namespace {

using testing_support::FormatDXT1;
using testing_support::FormatDXT5;
using testing_support::TFixtureTexture;

constexpr const char* Program = "morvex_make_cache";

constexpr const char* Usage =
    "Usage: morvex_make_cache [--textures=N] [--max-size=PX] [--seed=N] [--photos=DIR]\n"
    "                         [--no-photos] [--] DIR\n"
    "Writes a texture cache that looks like a game's into DIR, made with its parents if missing:\n"
    "texture.cache.hdr.rtc and texture.cache.data.rtc. Its textures lie in folders such as\n"
    "world/terrain, world/props, world/foliage, world/sky, fx/particles, ui/hud, ui/icons,\n"
    "ui/fonts and characters/hero: DXT1 (opaque, and cut-outs of one bit of alpha) and DXT5\n"
    "(soft alpha, and normal maps with a height in alpha), most of the world's with a mip chain\n"
    "(to 1x1, the props' to 4x4), the largest side up to 2048 pixels; and, under world/photos,\n"
    "a texture for each of up to 8 photos (JPEG or PNG, 64x64 or more) that installed packages\n"
    "keep beneath /usr/share/backgrounds and /usr/share/wallpapers (mate-backgrounds, for one;\n"
    "nothing is fetched), cropped and scaled down to powers of two.\n"
    "Blocks and levels are made by the tool's own encoder. The same arguments and photos give the\n"
    "same bytes every run; a line on standard output sums up what was written.\n"
    "  --textures=N   procedural textures, 1 to 10000 (default 40): one of each kind first, the\n"
    "                 first of all (terrain) of the largest size\n"
    "  --max-size=PX  the largest side, a power of two from 16 to 4096 (default 2048)\n"
    "  --seed=N       another cache of the same kinds, 0 to 4294967295 (default 1)\n"
    "  --photos=DIR   take the photos beneath DIR instead (8 at most, spread over them by path)\n"
    "  --no-photos    no textures from photos\n"
    "Exit status: 0 written, 1 an error (one line on standard error), 2 a usage error.\n";

constexpr std::size_t MaxPhotos = 8;
constexpr std::uintmax_t MaxPhotoBytes = 64u << 20;  // larger files are no photo worth reading

enum class TLook { Terrain, Rock, Foliage, Props, Sky, Particles, Hud, Icons, Font, Skin, Normals };
enum class TChain { None, OnePixel, FourPixels };
enum class TShape { Square, Wide, Sheet, Strip, Any };

// One kind of texture a game's cache holds.
struct TKind {
  const char* Folder;
  std::vector<const char*> Stems;
  TLook Look;
  std::uint16_t Format;
  TChain Chain;
  int MinLog, MaxLog;  // the longer side: 2^MinLog to 2^MaxLog pixels
  TShape Shape;
  int Weight;  // how often it comes in a cache
};

const std::vector<TKind>& Kinds() {
  // clang-format off
  static const std::vector<TKind> kinds = {
      {"world/terrain", {"grass", "dirt", "sand", "snow", "mud", "gravel"},
       TLook::Terrain, FormatDXT1, TChain::OnePixel, 8, 10, TShape::Square, 5},
      {"world/rock", {"cliff", "boulder", "cobble", "slate"},
       TLook::Rock, FormatDXT1, TChain::OnePixel, 7, 10, TShape::Square, 3},
      {"world/foliage", {"fern", "bush", "leaves", "ivy"},
       TLook::Foliage, FormatDXT1, TChain::OnePixel, 7, 9, TShape::Square, 3},
      {"world/props", {"crate", "barrel", "sign", "fence", "door"},
       TLook::Props, FormatDXT1, TChain::FourPixels, 7, 10, TShape::Any, 4},
      {"world/sky", {"clouds", "dusk", "overcast"},
       TLook::Sky, FormatDXT1, TChain::OnePixel, 10, 10, TShape::Wide, 1},
      {"fx/particles", {"smoke", "fire", "spark", "dust"},
       TLook::Particles, FormatDXT5, TChain::OnePixel, 6, 8, TShape::Square, 3},
      {"ui/hud", {"health_bar", "minimap_frame", "crosshair", "ammo", "compass"},
       TLook::Hud, FormatDXT5, TChain::None, 6, 9, TShape::Strip, 4},
      {"ui/icons", {"sword", "shield", "potion", "map", "key", "coin"},
       TLook::Icons, FormatDXT5, TChain::None, 5, 7, TShape::Square, 4},
      {"ui/fonts", {"main", "title"},
       TLook::Font, FormatDXT5, TChain::None, 8, 9, TShape::Sheet, 1},
      {"characters", {"hero/body_d", "hero/head_d", "guard/body_d", "guard/head_d"},
       TLook::Skin, FormatDXT1, TChain::OnePixel, 9, 10, TShape::Square, 1},
      {"characters", {"hero/body_n", "hero/head_n", "guard/body_n", "guard/head_n"},
       TLook::Normals, FormatDXT5, TChain::OnePixel, 9, 10, TShape::Square, 1},
  };
  // clang-format on
  return kinds;
}

// What the workers make: one texture, from a procedural picture or a photo.
struct TJob {
  std::string Name;
  const TKind* Kind = nullptr;  // nullptr: a photo
  std::string Photo;            // its path
  int Width = 0;
  int Height = 0;
  std::uint64_t Seed = 0;
  TFixtureTexture Texture;  // filled by the workers
  std::string Error;        // a photo that could not be read
};

// B, G, R, A, rows top first, as the encoder takes them.
using TPixels = std::vector<std::uint8_t>;

TPixels BgraOf(std::vector<std::uint8_t> rgba) {
  for (std::size_t k = 0; k + 3 < rgba.size(); k += 4) std::swap(rgba[k], rgba[k + 2]);
  return rgba;
}

tools::TPictureRecipe RecipeOf(tools::TPictureKind kind, const TJob& job, bool alpha) {
  return {kind, job.Width, job.Height, job.Seed, alpha};
}

// Glyphs of a font sheet: 16 x 8 cells, each a 5 x 7 pattern of random strokes scaled to the cell;
// white everywhere, the glyphs in alpha, as font tools write their sheets.
TPixels FontSheet(const TJob& job) {
  TPixels bgra(std::size_t{4} * job.Width * job.Height, 255);
  std::uint64_t rng = job.Seed;
  const int cellW = job.Width / 16, cellH = job.Height / 8;
  for (int cell = 0; cell < 128; ++cell) {
    std::uint64_t bits = tools::SplitMix(rng);
    for (int y = 0; y < cellH; ++y) {
      for (int x = 0; x < cellW; ++x) {
        // The 5 x 7 pattern with a column of margin to its right and a row above and below.
        const int gx = x * 6 / cellW, gy = y * 9 / cellH - 1;
        const bool on = gx >= 0 && gx < 5 && gy >= 0 && gy < 7 && ((bits >> (gy * 5 + gx)) & 1);
        const std::size_t at =
            4 * ((std::size_t{static_cast<unsigned>(cell / 16 * cellH + y)} * job.Width) +
                 static_cast<unsigned>(cell % 16 * cellW + x));
        bgra[at + 3] = on ? 255 : 0;
      }
    }
  }
  return bgra;
}

// A tangent-space normal map of a noise height field, the height kept in alpha: an alpha that is
// no opacity, as --hidden-colours=image is for.
TPixels NormalMap(const TJob& job) {
  std::uint64_t rng = job.Seed;
  const tools::TValueNoise noise(tools::SplitMix(rng));
  const int w = job.Width, h = job.Height;
  const float scale = 1.0f / static_cast<float>(16 + 48 * tools::Uniform(rng));
  std::vector<float> height(std::size_t{static_cast<unsigned>(w)} * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      height[std::size_t{static_cast<unsigned>(y)} * w + x] = noise.Fbm(x * scale, y * scale);
  }
  const auto at = [&](int x, int y) {
    return height[std::size_t{static_cast<unsigned>((y + h) % h)} * w + (x + w) % w];
  };
  TPixels bgra(std::size_t{4} * w * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float dx = (at(x + 1, y) - at(x - 1, y)) * 24, dy = (at(x, y + 1) - at(x, y - 1)) * 24;
      const float length = std::sqrt(dx * dx + dy * dy + 1);
      std::uint8_t* p = &bgra[4 * (std::size_t{static_cast<unsigned>(y)} * w + x)];
      p[2] = tools::Byte((-dx / length) * 0.5f + 0.5f);
      p[1] = tools::Byte((-dy / length) * 0.5f + 0.5f);
      p[0] = tools::Byte((1 / length) * 0.5f + 0.5f);
      p[3] = tools::Byte((at(x, y) - 0.2f) * 1.6f);
    }
  }
  return bgra;
}

// Every pixel's alpha made 0 or 255, the colours under the holes kept as the artist's file has
// them: a cut-out for DXT1's one bit of alpha.
TPixels CutOut(TPixels bgra) {
  for (std::size_t k = 3; k < bgra.size(); k += 4) bgra[k] = bgra[k] < 128 ? 0 : 255;
  return bgra;
}

TPixels Paint(const TJob& job) {
  using tools::PaintPicture;
  using tools::TPictureKind;
  switch (job.Kind->Look) {
    case TLook::Terrain:
    case TLook::Rock:
    case TLook::Skin:
      return BgraOf(PaintPicture(RecipeOf(TPictureKind::Noise, job, false)));
    case TLook::Foliage:
      return CutOut(BgraOf(PaintPicture(RecipeOf(TPictureKind::Shapes, job, false))));
    case TLook::Props:
      return BgraOf(PaintPicture(RecipeOf(TPictureKind::Gradient, job, false)));
    case TLook::Sky:
      return BgraOf(PaintPicture(RecipeOf(TPictureKind::Plasma, job, false)));
    case TLook::Particles:
    case TLook::Icons:
      return BgraOf(PaintPicture(RecipeOf(TPictureKind::Shapes, job, false)));
    case TLook::Hud:
      return BgraOf(PaintPicture(RecipeOf(TPictureKind::Gradient, job, true)));
    case TLook::Font:
      return FontSheet(job);
    case TLook::Normals:
      return NormalMap(job);
  }
  return {};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::EFOpenError(path, errno);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A photo as stb_image decodes it: R, G, B, A, rows top first.
struct TPhoto {
  std::uint64_t Width = 0;
  std::uint64_t Height = 0;
  std::vector<std::uint8_t> Rgba;
};

TPhoto ReadPhoto(const std::string& path) {
  const std::string bytes = ReadFile(path);
  int width = 0, height = 0, channels = 0;
  stbi_uc* pixels =
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                            static_cast<int>(bytes.size()), &width, &height, &channels, 4);
  if (pixels == nullptr) throw base::Exception(std::string("not read: ") + stbi_failure_reason());
  TPhoto photo;
  photo.Width = static_cast<std::uint64_t>(width);
  photo.Height = static_cast<std::uint64_t>(height);
  photo.Rgba.assign(pixels, pixels + std::size_t{4} * photo.Width * photo.Height);
  stbi_image_free(pixels);
  return photo;
}

// The photo cropped about its centre to the texture's shape and scaled down to its size, each
// pixel the mean of the photo's pixels it covers; opaque.
TPixels FromPhoto(const TPhoto& photo, int width, int height) {
  const std::uint64_t pw = photo.Width, ph = photo.Height;
  // The largest part of the photo of the texture's shape.
  std::uint64_t cropW = pw, cropH = pw * height / width;
  if (cropH > ph) cropH = ph, cropW = ph * width / height;
  const std::uint64_t left = (pw - cropW) / 2, top = (ph - cropH) / 2;
  TPixels bgra(std::size_t{4} * width * height);
  for (int y = 0; y < height; ++y) {
    const std::uint64_t y0 = top + cropH * y / height;
    const std::uint64_t y1 = std::max(y0 + 1, top + cropH * (y + 1) / height);
    for (int x = 0; x < width; ++x) {
      const std::uint64_t x0 = left + cropW * x / width;
      const std::uint64_t x1 = std::max(x0 + 1, left + cropW * (x + 1) / width);
      std::uint64_t sum[3] = {0, 0, 0};
      for (std::uint64_t sy = y0; sy < y1; ++sy) {
        const std::uint8_t* row = &photo.Rgba[4 * sy * pw];
        for (std::uint64_t sx = x0; sx < x1; ++sx) {
          sum[0] += row[4 * sx + 2], sum[1] += row[4 * sx + 1], sum[2] += row[4 * sx];
        }
      }
      const std::uint64_t n = (y1 - y0) * (x1 - x0);
      std::uint8_t* p = &bgra[4 * (std::size_t{static_cast<unsigned>(y)} * width + x)];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
      p[3] = 255;
    }
  }
  return bgra;
}

int FloorLog2(std::uint64_t n) {
  int log = 0;
  while (n >> (log + 1)) ++log;
  return log;
}

void Make(TJob& job, int maxLog, unsigned threads) {
  TPixels bgra;
  std::uint16_t format = FormatDXT1;
  TChain chain = TChain::OnePixel;
  if (job.Kind != nullptr) {
    bgra = Paint(job);
    format = job.Kind->Format;
    chain = job.Kind->Chain;
  } else {
    const TPhoto photo = ReadPhoto(job.Photo);
    if (photo.Width < 64 || photo.Height < 64) {
      throw base::Exception("smaller than 64x64, no photo");
    }
    // Each side the largest power of two the photo and --max-size allow, at most 4:1.
    int wl = std::min(FloorLog2(photo.Width), maxLog);
    int hl = std::min(FloorLog2(photo.Height), maxLog);
    wl = std::min(wl, hl + 2), hl = std::min(hl, wl + 2);
    job.Width = 1 << wl, job.Height = 1 << hl;
    bgra = FromPhoto(photo, job.Width, job.Height);
  }
  TFixtureTexture& texture = job.Texture;
  texture.Name = job.Name;
  texture.Format = format;
  texture.Width = static_cast<std::uint16_t>(job.Width);
  texture.Height = static_cast<std::uint16_t>(job.Height);
  if (chain == TChain::None) {
    texture.Blocks = format == FormatDXT1 ? tools::EncodeDXT1(bgra, job.Width, job.Height, threads)
                                          : tools::EncodeDXT5(bgra, job.Width, job.Height, threads);
  } else {
    texture.Blocks = tools::EncodeWithMipChain(
        format, bgra, job.Width, job.Height,
        chain == TChain::OnePixel ? tools::TChainEnd::OnePixel : tools::TChainEnd::FourPixels,
        threads);
  }
}

// The jobs one after another, each encoded on `threads` threads (the same bytes for any number):
// a cache holds a few large textures among many small ones, and the large ones take the time.
void MakeAll(std::vector<TJob>& jobs, int maxLog, unsigned threads) {
  for (TJob& job : jobs) {
    try {
      Make(job, maxLog, threads);
    } catch (const base::Exception& e) {
      job.Error = e.Message();
    }
  }
}

// The procedural textures: one of each kind first, the first of them (terrain) at the largest
// size, then the others drawn by the kinds' weights; sides drawn towards the small end of each
// kind's range, as a game holds many more small textures than large ones.
std::vector<TJob> ProceduralJobs(int count, int maxLog, std::uint64_t seed) {
  const std::vector<TKind>& kinds = Kinds();
  int total = 0;
  for (const TKind& kind : kinds) total += kind.Weight;
  std::vector<int> made(kinds.size(), 0);
  std::uint64_t rng = seed * 0x9E3779B97F4A7C15ull + 0x6d6f7276ull;
  std::vector<TJob> jobs;
  for (int k = 0; k < count; ++k) {
    std::size_t which = static_cast<std::size_t>(k);
    if (which >= kinds.size()) {
      which = 0;
      int pick = static_cast<int>(tools::SplitMix(rng) % static_cast<std::uint64_t>(total));
      while (pick >= kinds[which].Weight) pick -= kinds[which++].Weight;
    }
    const TKind& kind = kinds[which];
    const int n = made[which]++;
    TJob job;
    job.Kind = &kind;
    job.Name = std::string(kind.Folder) + "/" + kind.Stems[n % kind.Stems.size()];
    if (n >= static_cast<int>(kind.Stems.size())) {
      char number[16];
      std::snprintf(number, sizeof number, "_%02d", n / static_cast<int>(kind.Stems.size()) + 1);
      job.Name += number;
    }
    const int high = std::min(kind.MaxLog, maxLog), low = std::min(kind.MinLog, high);
    const double u = tools::Uniform(rng);
    const int log = k == 0 ? maxLog : low + static_cast<int>(u * u * (high - low + 1));
    job.Width = job.Height = 1 << log;
    switch (kind.Shape) {
      case TShape::Square:
        break;
      case TShape::Wide:
        job.Height = std::max(4, job.Width / 2);
        break;
      case TShape::Sheet:
        job.Height = std::max(8, job.Width / 2);  // a font's: 16 x 8 cells
        break;
      case TShape::Any:
        if (tools::SplitMix(rng) % 2 != 0) job.Height = std::max(4, job.Width / 2);
        break;
      case TShape::Strip:  // HUD pieces come in sizes of their own, multiples of 4
        job.Height =
            4 * (2 + static_cast<int>(tools::SplitMix(rng) %
                                      static_cast<std::uint64_t>(std::max(1, job.Width / 8))));
        job.Width -= 4 * static_cast<int>(tools::SplitMix(rng) %
                                          static_cast<std::uint64_t>(job.Width / 16 + 1));
        break;
    }
    job.Seed = tools::SplitMix(rng);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

bool IsPhotoName(std::string name) {
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const std::string extension : {".png", ".jpg", ".jpeg"}) {
    if (name.size() > extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
      return true;
    }
  }
  return false;
}

// The JPEG and PNG files beneath `folders`: at most MaxPhotos, spread evenly over them in path
// order (a package keeps one picture in several sizes side by side); folders that are missing or
// cannot be read give none.
std::vector<std::string> FindPhotos(const std::vector<std::string>& folders) {
  std::vector<std::string> found;
  for (const std::string& folder : folders) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(folder, error), end;
    for (; !error && it != end; it.increment(error)) {
      std::error_code statError;
      if (!it->is_regular_file(statError) || !IsPhotoName(it->path().filename().string())) continue;
      if (it->file_size(statError) > MaxPhotoBytes || statError) continue;
      found.push_back(it->path().string());
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() <= MaxPhotos) return found;
  std::vector<std::string> spread;
  for (std::size_t k = 0; k < MaxPhotos; ++k) spread.push_back(found[k * found.size() / MaxPhotos]);
  return spread;
}

// "world/photos/blue_hills" for ".../Blue Hills.png".
std::string PhotoName(const std::string& path) {
  std::string stem = std::filesystem::path(path).stem().string();
  std::string name = "world/photos/";
  for (char c : stem) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (plain) {
      name += c;
    } else if (name.back() != '_' && name.back() != '/') {
      name += '_';
    }
  }
  return name;
}

bool ParseNumber(const std::string& text, std::uint64_t& number, std::uint64_t largest) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  number = std::stoull(text);
  return number <= largest;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  std::vector<tools::TGivenOption> given;
  const int status = tools::ReadProgramArguments(argc, argv, Program, Usage,
                                                 {{"textures", true},
                                                  {"max-size", true},
                                                  {"seed", true},
                                                  {"photos", true},
                                                  {"no-photos", false}},
                                                 given, folder);
  if (status >= 0) return status;
  std::uint64_t count = 40, maxSize = 2048, seed = 1;
  std::vector<std::string> photoFolders = {"/usr/share/backgrounds", "/usr/share/wallpapers"};
  for (const tools::TGivenOption& option : given) {
    std::string wrong;
    if (option.Name == "textures" && (!ParseNumber(option.Value, count, 10000) || count == 0)) {
      wrong = "a number from 1 to 10000";
    } else if (option.Name == "max-size" && (!ParseNumber(option.Value, maxSize, 4096) ||
                                             maxSize < 16 || (maxSize & (maxSize - 1)) != 0)) {
      wrong = "a power of two from 16 to 4096";
    } else if (option.Name == "seed" && !ParseNumber(option.Value, seed, 0xFFFFFFFFu)) {
      wrong = "a number from 0 to 4294967295";
    } else if (option.Name == "photos") {
      if (option.Value.empty()) wrong = "a folder";
      photoFolders = {option.Value};
    } else if (option.Name == "no-photos") {
      photoFolders.clear();
    }
    if (!wrong.empty()) {
      std::cerr << Program << ": option \"--" << option.Name << "\" takes " << wrong << ", not \""
                << option.Value << "\" (--help shows the usage)\n";
      return 2;
    }
  }
  try {
    const int maxLog = FloorLog2(maxSize);
    std::vector<TJob> jobs = ProceduralJobs(static_cast<int>(count), maxLog, seed);
    std::vector<std::string> photoNames;
    for (const std::string& photo : FindPhotos(photoFolders)) {
      TJob job;
      job.Name = PhotoName(photo);
      // Photos of one name in two folders: each a texture of its own.
      const auto same = std::count(photoNames.begin(), photoNames.end(), job.Name);
      photoNames.push_back(job.Name);
      if (same > 0) job.Name += "_" + std::to_string(same + 1);
      job.Photo = photo;
      jobs.push_back(std::move(job));
    }
    // At most 8: the machine may be shared.
    MakeAll(jobs, maxLog, std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
    std::vector<TFixtureTexture> textures;
    std::size_t dxt1 = 0, chains = 0, photos = 0, blockBytes = 0;
    int smallest = 65536, largest = 0;
    for (TJob& job : jobs) {
      if (!job.Error.empty()) {
        if (job.Kind != nullptr) throw std::runtime_error(job.Name + ": " + job.Error);
        std::cerr << Program << ": " << job.Photo << " left out: " << job.Error << "\n";
        continue;
      }
      const TFixtureTexture& t = job.Texture;
      dxt1 += t.Format == FormatDXT1;
      chains += job.Kind == nullptr || job.Kind->Chain != TChain::None;
      photos += job.Kind == nullptr;
      blockBytes += t.Blocks.size();
      smallest = std::min({smallest, int{t.Width}, int{t.Height}});
      largest = std::max({largest, int{t.Width}, int{t.Height}});
      textures.push_back(std::move(job.Texture));
    }
    // In name order, as a listing of a game's cache reads best; two photos of one stem keep both.
    std::stable_sort(
        textures.begin(), textures.end(),
        [](const TFixtureTexture& a, const TFixtureTexture& b) { return a.Name < b.Name; });
    std::filesystem::create_directories(folder);
    testing_support::WriteCache(folder, textures);
    std::printf(
        "%zu textures in %s: %zu DXT1, %zu DXT5, %zu with a mip chain, %zu from photos; "
        "sides %d to %d; %.1f MiB of blocks\n",
        textures.size(), folder.c_str(), dxt1, textures.size() - dxt1, chains, photos, smallest,
        largest, blockBytes / 1048576.0);
  } catch (const base::Exception& e) {
    std::cerr << Program << ": " << e.Message() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << Program << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
