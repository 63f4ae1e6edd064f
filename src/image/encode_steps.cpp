// The encoder's steps in their portable forms.
#include "image/encode_steps.h"

#include <algorithm>
#include <climits>

namespace image {
namespace {

// 248 (31 shifted) becomes 255, 252 (63 shifted) becomes 255: this tool's palette laid onto
// libsquish's, which widens by replication. The map is linear, so the thirds between the two
// colours of a block land where libsquish expects them too.
constexpr std::uint8_t Widen(unsigned value, unsigned top) {
  return static_cast<std::uint8_t>(std::min(255u, (value * 255u + top / 2u) / top));
}

struct TWidening {
  std::array<std::uint8_t, 256> RedBlue;
  std::array<std::uint8_t, 256> Green;
};

constexpr TWidening MakeWidening() {
  TWidening w{};
  for (unsigned v = 0; v < 256; ++v) {
    w.RedBlue[v] = Widen(v, 248);
    w.Green[v] = Widen(v, 252);
  }
  return w;
}

constexpr TWidening Widening = MakeWidening();

}  // namespace

TSquishBlock ToSquishPortable(const std::array<TColor, 16>& pixels) {
  TSquishBlock out;
  out.Transparent = 0;
  for (int k = 0; k < 16; ++k) {
    const TColor p = pixels[k];
    out.Rgba[4 * k + 0] = Widening.RedBlue[p.R];
    out.Rgba[4 * k + 1] = Widening.Green[p.G];
    out.Rgba[4 * k + 2] = Widening.RedBlue[p.B];
    out.Rgba[4 * k + 3] = p.A;
    out.Transparent |= static_cast<std::uint32_t>(p.A < Dxt1TransparentBelow) << (2 * k);
  }
  return out;
}

TNearestEntries NearestEntriesPortable(const TPalette& palette,
                                       const std::array<TColor, 16>& pixels) {
  TNearestEntries nearestTo{};
  for (int k = 0; k < 16; ++k) {
    // Each pixel's four distances stay in registers.
    const TColor p = pixels[k];
    int d[4];
    for (int i = 0; i < 4; ++i) {
      const TColor entry = ColourOf(palette.Entries[i]);
      const int db = entry.B - p.B, dg = entry.G - p.G, dr = entry.R - p.R;
      d[i] = db * db + dg * dg + dr * dr;
    }
    if (palette.ThreeColours) d[3] = INT_MAX;
    const int n01 = d[0] < d[1] ? d[0] : d[1], n23 = d[2] < d[3] ? d[2] : d[3];
    const int nearest = n01 < n23 ? n01 : n23;
    for (int i = 0; i < 4; ++i) {
      nearestTo[i] |= static_cast<std::uint32_t>(d[i] == nearest) << (2 * k);
    }
  }
  return nearestTo;
}

}  // namespace image
