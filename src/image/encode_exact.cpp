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

// The smallest code whose widening is at least `low`; -1 past the top.
int CodeFrom(int low, const TChannel& channel) {
  const int step = 1 << channel.Shift;
  const int code = low <= 0 ? 0 : (low + step - 1) / step;
  return code <= channel.Top ? code : -1;
}

constexpr int NoneAsked = -2;

// Beside one endpoint's widening `known` (endpoint 0's where `knownIsFirst`), the one code of the
// other endpoint that can give the first of entries 2 and 3 wanted: integer division puts the
// weighted sum of the widenings in [d v, d v + d - 1], narrower than a code's step times the
// weight of the endpoint sought. -1 where none can, NoneAsked where neither entry is wanted.
int CodeBeside(const int (&want)[4], bool threeColours, const TChannel& channel, int known,
               bool knownIsFirst) {
  for (int i = 2; i < (threeColours ? 3 : 4); ++i) {
    if (want[i] == Unused) continue;
    // Entry 2 weighs endpoint 0 twice, entry 3 endpoint 1; the half-way entry each once.
    const int knownWeight = threeColours ? 1 : (i == 2) == knownIsFirst ? 2 : 1;
    const int rest = (threeColours ? 2 : 3) * want[i] - knownWeight * known;
    const bool otherOnce = threeColours || knownWeight == 2;
    return CodeFrom(otherOnce ? rest : (rest + 1) / 2, channel);
  }
  return NoneAsked;
}

// Endpoint codes (a, b) of one channel whose palette holds want[i] at each index i that is not
// Unused; false where there are none. An endpoint wanted fixes its code and the other's (one
// candidate each way); only where both are free is each code of endpoint 0 tried. An endpoint
// nothing asks for takes the other's code (a flat block's, whose equal endpoints DXT1 reads as the
// three-colour mode: entry 0 the same).
bool SolveChannel(const int (&want)[4], bool threeColours, const TChannel& channel, int& a,
                  int& b) {
  const auto fits = [&](int codeA, int codeB) {
    if (codeA < 0 || codeB < 0) return false;
    const int e0 = codeA << channel.Shift, e1 = codeB << channel.Shift;
    for (int i = 0; i < 4; ++i) {
      if (want[i] != Unused && EntryOf(i, e0, e1, threeColours) != want[i]) return false;
    }
    a = codeA;
    b = codeB;
    return true;
  };
  if (want[0] != Unused || want[1] != Unused) {
    const bool first = want[0] != Unused;
    const int known = CodeOf(want[first ? 0 : 1], channel);
    if (known < 0) return false;
    int other = first && want[1] != Unused
                    ? CodeOf(want[1], channel)
                    : CodeBeside(want, threeColours, channel, known << channel.Shift, first);
    if (other == NoneAsked) other = known;
    return first ? fits(known, other) : fits(other, known);
  }
  for (int codeA = 0; codeA <= channel.Top; ++codeA) {
    if (fits(codeA, CodeBeside(want, threeColours, channel, codeA << channel.Shift, true))) {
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

// The assignments of entries to `count` colours that a search tries, colour 0's entry the slowest
// to change; two colours never share an entry. Swapping the endpoints swaps entries 0 and 1 (and
// 2 and 3 in four-colour mode), so the first colour need only try entries 0 and 2.
struct TAssignments {
  int Count = 0;
  std::array<std::array<std::uint8_t, 4>, 24> Of{};
};

constexpr TAssignments AssignmentsOf(int count, int entries) {
  TAssignments list;
  int total = 1;
  for (int c = 0; c < count; ++c) total *= entries;
  for (int n = 0; n < total; ++n) {
    std::array<std::uint8_t, 4> of{};
    int used = 0, rest = n;
    bool distinctEntries = true;
    for (int c = count - 1; c >= 0; --c) {
      of[c] = static_cast<std::uint8_t>(rest % entries);
      rest /= entries;
      distinctEntries = distinctEntries && (used >> of[c] & 1) == 0;
      used |= 1 << of[c];
    }
    if (distinctEntries && (of[0] == 0 || of[0] == 2)) list.Of[list.Count++] = of;
  }
  return list;
}

constexpr TAssignments FourColourAssignments[5] = {AssignmentsOf(0, 4), AssignmentsOf(1, 4),
                                                   AssignmentsOf(2, 4), AssignmentsOf(3, 4),
                                                   AssignmentsOf(4, 4)};
constexpr TAssignments ThreeColourAssignments[4] = {AssignmentsOf(0, 3), AssignmentsOf(1, 3),
                                                    AssignmentsOf(2, 3), AssignmentsOf(3, 3)};
static_assert(FourColourAssignments[4].Count == 12 && ThreeColourAssignments[3].Count == 4,
              "of 4! and 3! assignments, those whose first colour takes entry 0 or 2");

// One palette mode's search: an index for each distinct colour, all different, among the mode's
// opaque entries, and endpoints that give each colour at its index.
class TSearch {
 public:
  TSearch(const TDistinct& distinct, int mask, bool dxt1, bool threeColours)
      : distinct_(distinct), mask_(mask), dxt1_(dxt1), threeColours_(threeColours) {}

  bool Run(std::uint8_t* out) {
    const TAssignments& list = threeColours_ ? ThreeColourAssignments[distinct_.Count]
                                             : FourColourAssignments[distinct_.Count];
    for (int n = 0; n < list.Count; ++n) {
      for (int c = 0; c < distinct_.Count; ++c) index_[c] = list.Of[n][c];
      if (Finish(out)) return true;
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
