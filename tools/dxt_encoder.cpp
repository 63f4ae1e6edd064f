/*
 * Compresses BGRA pixels into DXT1 or DXT5 blocks, one 4x4 tile at a time. After CheckSize,
 * ReadBlock copies each tile for a colour encoder, which picks two 565 endpoints by luminance,
 * rebuilds the palette from them and gives each texel its nearest entry. The numeric order of the
 * endpoints selects the block mode, so both colour encoders sort them before writing. No state
 * outlives a call; blocks are appended to one output string.
 */
#include "dxt_encoder.h"

#include <array>
#include <stdexcept>

#include "base/bytes.h"

namespace tools {
namespace {

constexpr int kOpaqueThreshold = 128;

struct TColour {
  int R = 0;
  int G = 0;
  int B = 0;
  int A = 0;
};

using TBlock = std::array<TColour, 16>;  // texel 4*row+col

void CheckSize(const std::vector<std::uint8_t>& bgra, int width, int height) {
  if (width <= 0 || height <= 0 || width % 4 != 0 || height % 4 != 0) {
    throw std::invalid_argument("width and height must be positive multiples of 4");
  }
  // Widening each factor before multiplying keeps large dimensions from overflowing int.
  if (bgra.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    throw std::invalid_argument("pixel buffer does not hold width*height*4 bytes");
  }
}

// bx and by count blocks, not pixels: in a 64-wide image, block (1, 1) starts at byte 4 * (4 * 64
// + 4) = 1040.
TBlock ReadBlock(const std::vector<std::uint8_t>& bgra, int width, int bx, int by) {
  TBlock block;
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col) {
      std::size_t at =
          4 * (static_cast<std::size_t>(by * 4 + row) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(bx * 4 + col));
      TColour& c = block[static_cast<std::size_t>(row * 4 + col)];
      c.B = bgra[at];
      c.G = bgra[at + 1];
      c.R = bgra[at + 2];
      c.A = bgra[at + 3];
    }
  }
  return block;
}

// Drops the low bits without rounding: (240, 240, 230) becomes 30, 60, 28, packed as F79C.
std::uint16_t To565(const TColour& c) {
  return static_cast<std::uint16_t>(((c.R >> 3) << 11) | ((c.G >> 2) << 5) | (c.B >> 3));
}

// Repeats the top bits of each field in the gap below it, so 31 expands to 255 and 0 stays 0; a
// plain shift would stop at 248.
TColour From565(std::uint16_t v) {
  TColour c;
  int r = (v >> 11) & 0x1F;
  int g = (v >> 5) & 0x3F;
  int b = v & 0x1F;
  c.R = (r << 3) | (r >> 2);
  c.G = (g << 2) | (g >> 4);
  c.B = (b << 3) | (b >> 2);
  c.A = 255;
  return c;
}

TColour Mix(const TColour& x, int wx, const TColour& y, int wy) {
  int sum = wx + wy;
  TColour c;
  c.R = (wx * x.R + wy * y.R) / sum;
  c.G = (wx * x.G + wy * y.G) / sum;
  c.B = (wx * x.B + wy * y.B) / sum;
  c.A = 255;
  return c;
}

int Luma(const TColour& c) { return 299 * c.R + 587 * c.G + 114 * c.B; }

int Distance(const TColour& x, const TColour& y) {
  int dr = x.R - y.R;
  int dg = x.G - y.G;
  int db = x.B - y.B;
  return dr * dr + dg * dg + db * db;
}

// Index of the nearest of the first `count` palette entries; ties go to the lower index.
int Nearest(const TColour& c, const TColour* palette, int count) {
  int best = 0;
  int bestDistance = Distance(c, palette[0]);
  for (int i = 1; i < count; ++i) {
    int d = Distance(c, palette[i]);
    if (d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

// Column 0 takes the lowest two bits of its row's byte: indices 0, 1, 2, 3 pack to E4.
void AppendColourBlock(std::string& out, std::uint16_t c0, std::uint16_t c1,
                       const std::array<int, 16>& indices) {
  std::uint8_t bytes[8];
  base::PutLe16(bytes, c0);
  base::PutLe16(bytes + 2, c1);
  for (int row = 0; row < 4; ++row) {
    int packed = 0;
    for (int col = 0; col < 4; ++col) {
      packed |= indices[static_cast<std::size_t>(row * 4 + col)] << (2 * col);
    }
    bytes[4 + row] = static_cast<std::uint8_t>(packed);
  }
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The darkest and brightest texels by luminance among those `use` selects, as 565 values.
template <typename TPredicate>
bool LumaEndpoints(const TBlock& block, TPredicate use, std::uint16_t& low, std::uint16_t& high) {
  // When no texel is selected, low and high keep the caller's values, so callers must set them
  // first.
  bool found = false;
  int lowLuma = 0;
  int highLuma = 0;
  for (const TColour& c : block) {
    if (!use(c)) continue;
    int luma = Luma(c);
    if (!found || luma < lowLuma) {
      lowLuma = luma;
      low = To565(c);
    }
    if (!found || luma > highLuma) {
      highLuma = luma;
      high = To565(c);
    }
    found = true;
  }
  return found;
}

void EncodeFourColour(std::string& out, const TBlock& block) {
  std::uint16_t low = 0;
  std::uint16_t high = 0;
  auto any = [](const TColour&) { return true; };
  LumaEndpoints(block, any, low, high);
  // Brightness and numeric order can differ: pure red is darker than pure green, yet F800 is
  // greater than 07E0. Only the numeric order sets the mode.
  std::uint16_t c0 = high > low ? high : low;
  std::uint16_t c1 = high > low ? low : high;
  if (c0 == c1) {
    // Four-colour mode needs c0 > c1; nudge one endpoint, the texels still hit the exact one.
    if (c1 > 0) {
      --c1;
    } else {
      // Decrementing zero would wrap to 65535 and put c1 above c0, so here c0 moves instead.
      c0 = 1;
    }
  }
  TColour palette[4];
  // Texels are matched against the expanded 565 values, not the source colours, because only those
  // values are stored.
  palette[0] = From565(c0);
  palette[1] = From565(c1);
  palette[2] = Mix(palette[0], 2, palette[1], 1);
  palette[3] = Mix(palette[0], 1, palette[1], 2);
  std::array<int, 16> indices{};
  for (std::size_t i = 0; i < block.size(); ++i) indices[i] = Nearest(block[i], palette, 4);
  AppendColourBlock(out, c0, c1, indices);
}

void EncodeThreeColour(std::string& out, const TBlock& block) {
  auto opaque = [](const TColour& c) { return c.A >= kOpaqueThreshold; };
  std::uint16_t low = 0;
  std::uint16_t high = 0;
  // With no opaque texel both endpoints stay 0 and each index becomes 3. Equal endpoints need no
  // nudge in this mode.
  LumaEndpoints(block, opaque, low, high);
  // Three-colour mode is chosen by c0 <= c1.
  std::uint16_t c0 = low < high ? low : high;
  std::uint16_t c1 = low < high ? high : low;
  TColour palette[3];
  palette[0] = From565(c0);
  palette[1] = From565(c1);
  palette[2] = Mix(palette[0], 1, palette[1], 1);
  std::array<int, 16> indices{};
  for (std::size_t i = 0; i < block.size(); ++i) {
    indices[i] = opaque(block[i]) ? Nearest(block[i], palette, 3) : 3;
  }
  AppendColourBlock(out, c0, c1, indices);
}

void EncodeAlphaBlock(std::string& out, const TBlock& block) {
  int lowest = 255;
  int highest = 0;
  for (const TColour& c : block) {
    if (c.A < lowest) lowest = c.A;
    if (c.A > highest) highest = c.A;
  }
  int a0 = highest;
  int a1 = lowest;
  if (a0 == a1) {
    // The eight-entry table needs a0 > a1; the exact value stays reachable as an endpoint.
    if (a1 > 0) {
      --a1;
    } else {
      a0 = 1;
    }
  }
  int table[8];
  table[0] = a0;
  table[1] = a1;
  // Six even steps between the ends, rounded down: 255 and 45 give 225, 195, 165, 135, 105, 75.
  for (int i = 1; i <= 6; ++i) table[i + 1] = ((7 - i) * a0 + i * a1) / 7;
  std::uint64_t bits = 0;
  for (std::size_t k = 0; k < block.size(); ++k) {
    int best = 0;
    // One more than the largest possible difference, so entry 0 is accepted first and later
    // entries must beat it.
    int bestDistance = 256;
    for (int i = 0; i < 8; ++i) {
      int d = block[k].A > table[i] ? block[k].A - table[i] : table[i] - block[k].A;
      if (d < bestDistance) {
        best = i;
        bestDistance = d;
      }
    }
    // Sixteen 3-bit indices fill 48 bits with texel 0 lowest; they leave as six bytes, low byte
    // first.
    bits |= static_cast<std::uint64_t>(best) << (3 * k);
  }
  out += static_cast<char>(a0);
  out += static_cast<char>(a1);
  for (int i = 0; i < 6; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
}

}  // namespace

std::string EncodeDXT1(const std::vector<std::uint8_t>& bgra, int width, int height) {
  CheckSize(bgra, width, height);
  // Each block adds 8 bytes, so a 64x64 image gives 256 blocks and 2048 bytes.
  std::string out;
  for (int by = 0; by < height / 4; ++by) {
    for (int bx = 0; bx < width / 4; ++bx) {
      TBlock block = ReadBlock(bgra, width, bx, by);
      bool cutout = false;
      for (const TColour& c : block) cutout = cutout || c.A < kOpaqueThreshold;
      if (cutout) {
        EncodeThreeColour(out, block);
      } else {
        EncodeFourColour(out, block);
      }
    }
  }
  return out;
}

std::string EncodeDXT5(const std::vector<std::uint8_t>& bgra, int width, int height) {
  CheckSize(bgra, width, height);
  std::string out;
  for (int by = 0; by < height / 4; ++by) {
    for (int bx = 0; bx < width / 4; ++bx) {
      TBlock block = ReadBlock(bgra, width, bx, by);
      // The format puts the 8 alpha bytes before the 8 colour bytes. Transparent texels still
      // count when the colour endpoints are chosen.
      EncodeAlphaBlock(out, block);
      EncodeFourColour(out, block);
    }
  }
  return out;
}

}  // namespace tools
