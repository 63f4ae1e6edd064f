#include "image/encode_exact.h"

#include <utility>

#include "base/bytes.h"
#include "image/encode_steps.h"

namespace image {
namespace {

constexpr int Unused = -1;

// A channel of a 5:6:5 code: its widening shift, its largest code, its place in the code.
struct TChannel {
  int Shift;
  int Top;
  int At;
};
constexpr TChannel Red{3, 31, 11}, Green{2, 63, 5}, Blue{3, 31, 0};

// Entry i of one channel of the palette of widened endpoints e0 and e1, as PaletteOf mixes them.
int EntryOf(int i, int e0, int e1, bool threeColours) {
  switch (i) {
    case 0:
      return e0;
    case 1:
      return e1;
    case 2:
      return threeColours ? (e0 + e1) / 2 : (2 * e0 + e1) / 3;
    default:
      return (e0 + 2 * e1) / 3;
  }
}

// The code whose widening is `value`; -1 where none is.
int CodeOf(int value, const TChannel& channel) {
  return (value & ((1 << channel.Shift) - 1)) == 0 ? value >> channel.Shift : -1;
}

// The smallest code whose widening is at least `low`: the one candidate where the widenings
// wanted lie in a span narrower than a code's step; -1 past the top.
int CodeFrom(int low, const TChannel& channel) {
  const int step = 1 << channel.Shift;
  const int code = low <= 0 ? 0 : (low + step - 1) / step;
  return code <= channel.Top ? code : -1;
}

// Endpoint codes (a, b) of one channel whose palette holds want[i] at each index i that is not
// Unused; false where there are none. The first entry wanted (in the order 0, 1, 2, 3) fixes b for
// each a, so at most Top + 1 pairs are tried; an endpoint nothing asks for takes the other's code
// (a flat block's, whose equal endpoints DXT1 reads as the three-colour mode: entry 0 the same).
bool SolveChannel(const int (&want)[4], bool threeColours, const TChannel& channel, int& a,
                  int& b) {
  int aFrom = 0, aTo = channel.Top;
  if (want[0] != Unused) {
    aFrom = aTo = CodeOf(want[0], channel);
    if (aFrom < 0) return false;
  }
  for (int codeA = aFrom; codeA <= aTo; ++codeA) {
    const int e0 = codeA << channel.Shift;
    int codeB = codeA;
    if (want[1] != Unused) {
      codeB = CodeOf(want[1], channel);
    } else if (want[2] != Unused) {  // integer division: the sum lies in [d v, d v + d - 1]
      codeB = threeColours ? CodeFrom(2 * want[2] - e0, channel)
                           : CodeFrom(3 * want[2] - 2 * e0, channel);
    } else if (want[3] != Unused) {
      codeB = CodeFrom((3 * want[3] - e0 + 1) / 2, channel);
    }
    if (codeB < 0) continue;
    const int e1 = codeB << channel.Shift;
    bool fits = true;
    for (int i = 0; i < 4 && fits; ++i) {
      fits = want[i] == Unused || EntryOf(i, e0, e1, threeColours) == want[i];
    }
    if (fits) {
      a = codeA;
      b = codeB;
      return true;
    }
  }
  return false;
}

// The block's distinct colours: at most four opaque ones (B, G, R), each pixel's among them.
struct TDistinct {
  TColor Colours[4];
  int Count = 0;
  std::uint8_t Of[16] = {};  // the colour of each pixel in the mask that is not transparent
  int Transparent = 0;       // bit k: pixel k is in the mask and DXT1 makes it transparent
  bool TooMany = false;
};

TDistinct DistinctColours(const std::array<TColor, 16>& pixels, int mask, bool dxt1) {
  TDistinct d;
  for (int k = 0; k < 16; ++k) {
    if ((mask >> k & 1) == 0) continue;
    const TColor p = pixels[k];
    if (dxt1 && p.A < Dxt1TransparentBelow) {
      d.Transparent |= 1 << k;
      continue;
    }
    int c = 0;
    while (c < d.Count &&
           !(d.Colours[c].B == p.B && d.Colours[c].G == p.G && d.Colours[c].R == p.R)) {
      ++c;
    }
    if (c == d.Count) {
      if (d.Count == 4) {
        d.TooMany = true;
        return d;
      }
      d.Colours[d.Count++] = p;
    }
    d.Of[k] = static_cast<std::uint8_t>(c);
  }
  return d;
}

// One palette mode's search: an index for each distinct colour, all different, among the mode's
// opaque entries, and endpoints that give each colour at its index.
class TSearch {
 public:
  TSearch(const TDistinct& distinct, int mask, bool dxt1, bool threeColours)
      : distinct_(distinct), mask_(mask), dxt1_(dxt1), threeColours_(threeColours) {}

  bool Run(std::uint8_t* out) {
    // Each assignment of entries to the colours in turn, colour 0's entry the slowest to change;
    // two colours never share an entry. Swapping the endpoints swaps entries 0 and 1 (and 2 and 3
    // in four-colour mode), so the first colour need only try entries 0 and 2.
    const int entries = threeColours_ ? 3 : 4;
    const int count = distinct_.Count;
    int total = 1;
    for (int c = 0; c < count; ++c) total *= entries;
    for (int n = 0; n < total; ++n) {
      int used = 0, rest = n;
      bool distinctEntries = true;
      for (int c = count - 1; c >= 0; --c) {
        index_[c] = rest % entries;
        rest /= entries;
        distinctEntries = distinctEntries && (used >> index_[c] & 1) == 0;
        used |= 1 << index_[c];
      }
      if (distinctEntries && (index_[0] == 0 || index_[0] == 2) && Finish(out)) return true;
    }
    return false;
  }

 private:
  bool Finish(std::uint8_t* out) {
    std::uint16_t c0 = 0, c1 = 0;
    for (const TChannel* channel : {&Red, &Green, &Blue}) {
      int want[4] = {Unused, Unused, Unused, Unused};
      for (int c = 0; c < distinct_.Count; ++c) {
        const TColor colour = distinct_.Colours[c];
        want[index_[c]] = channel == &Red ? colour.R : channel == &Green ? colour.G : colour.B;
      }
      int a, b;
      if (!SolveChannel(want, threeColours_, *channel, a, b)) return false;
      c0 = static_cast<std::uint16_t>(c0 | a << channel->At);
      c1 = static_cast<std::uint16_t>(c1 | b << channel->At);
    }
    int index[4] = {index_[0], index_[1], index_[2], index_[3]};
    // DXT1 tells its modes by the endpoints' order: four colours need c0 > c1, three c0 <= c1.
    if (dxt1_ && (threeColours_ ? c0 > c1 : c0 < c1)) {
      std::swap(c0, c1);
      for (int& i : index) i = i < 2 || !threeColours_ ? i ^ 1 : i;
    }
    std::uint32_t indices = 0;
    for (int k = 0; k < 16; ++k) {
      if ((mask_ >> k & 1) == 0) continue;
      const int i = (distinct_.Transparent >> k & 1) != 0 ? 3 : index[distinct_.Of[k]];
      indices |= static_cast<std::uint32_t>(i) << (2 * k);
    }
    base::PutLe16(out, c0);
    base::PutLe16(out + 2, c1);
    base::PutLe32(out + 4, indices);
    return true;
  }

  const TDistinct& distinct_;
  int mask_;
  bool dxt1_;
  bool threeColours_;
  int index_[4] = {};  // each distinct colour's entry
};

}  // namespace

bool FitExactly(const std::array<TColor, 16>& pixels, int mask, bool dxt1, std::uint8_t* out) {
  const TDistinct distinct = DistinctColours(pixels, mask, dxt1);
  if (distinct.TooMany || distinct.Count == 0) return false;
  if (!dxt1) return TSearch(distinct, mask, false, false).Run(out);
  // Transparency needs the three-colour mode; an opaque block may lie in either.
  if (distinct.Transparent == 0 && TSearch(distinct, mask, true, false).Run(out)) return true;
  return distinct.Count <= 3 && TSearch(distinct, mask, true, true).Run(out);
}

}  // namespace image
