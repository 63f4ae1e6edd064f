// Reads arbitrary bytes as a catalogue and compares the outcome with a plain re-reading of the same
// bytes: the entries, and on failure the error class, the complete entries before it and the
// position quoted for a wrong fragment type.
//
// A request above 64 MiB is refused (std::bad_alloc), so a count or length that asks for more
// becomes EOutOfMemory quickly instead of costing the allocator gigabytes of shadow memory.

#include "cache/catalogue.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"
#include "base/text.h"
#include "fuzz_support.h"

namespace {

using base::GetLe16;
using base::GetLe32;

// What a careful reader makes of the bytes; Class is empty when they are a whole catalogue.
struct TExpected {
  std::vector<cache::TTexture> Textures;  // the complete entries
  std::deque<std::string> Names;          // their names' bytes: a deque never moves them
  std::string Class;
  std::string Message;
  bool MayRunOutOfMemory = false;  // a count or length larger than the caps may come first
};

class TCursor {
 public:
  TCursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Has(std::size_t n) const { return size_ - at_ >= n; }
  std::size_t At() const { return at_; }
  std::uint8_t Byte() { return data_[at_++]; }
  std::uint16_t U16() {
    at_ += 2;
    return GetLe16(data_ + at_ - 2);
  }
  std::uint32_t U32() {
    at_ += 4;
    return GetLe32(data_ + at_ - 4);
  }
  std::string Bytes(std::size_t n) {
    at_ += n;
    return std::string(reinterpret_cast<const char*>(data_ + at_ - n), n);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

constexpr std::size_t RequestCap = std::size_t{64} << 20;

// A count or length whose reservation alone comes near the cap.
bool Huge(std::uint64_t count, std::size_t elementSize) {
  return count * elementSize + 64 > RequestCap;
}

// Fills `e`, which keeps the names that its entries view.
void ReadExpected(const std::uint8_t* data, std::size_t size, TExpected& e) {
  TCursor in(data, size);
  auto fail = [&](const char* cls) { e.Class = cls; };
  if (!in.Has(4)) return fail("EReadError");
  const auto count = static_cast<std::int32_t>(in.U32());
  if (count < 0) return fail("ERangeError");
  if (Huge(static_cast<std::uint64_t>(count), sizeof(cache::TTexture))) e.MayRunOutOfMemory = true;
  for (std::int32_t i = 0; i < count; ++i) {
    cache::TTexture t;
    if (!in.Has(4)) return fail("EReadError");
    const auto length = static_cast<std::int32_t>(in.U32());
    if (length > 0) {
      if (Huge(static_cast<std::uint64_t>(length), 1)) e.MayRunOutOfMemory = true;
      if (!in.Has(static_cast<std::size_t>(length))) return fail("EReadError");
      t.Name = e.Names.emplace_back(in.Bytes(static_cast<std::size_t>(length)));
    }
    if (!in.Has(10)) return fail("EReadError");
    t.Format = in.U16();
    t.Width = in.U16();
    t.Height = in.U16();
    const auto fragments = static_cast<std::int32_t>(in.U32());
    if (fragments < 0) return fail("ERangeError");
    if (Huge(static_cast<std::uint64_t>(fragments), sizeof(cache::TFragment))) {
      e.MayRunOutOfMemory = true;
    }
    for (std::int32_t j = 0; j < fragments; ++j) {
      if (!in.Has(1)) return fail("EReadError");
      const std::size_t position = in.At();
      const std::uint8_t type = in.Byte();
      if (type != 1) {
        e.Message = "Got type: " + base::Decimal(type) + " at pos " +
                    base::Decimal(static_cast<std::int64_t>(position)) + ": " + std::string(t.Name);
        return fail("Exception");
      }
      if (!in.Has(12)) return fail("EReadError");
      cache::TFragment f;
      f.Offset = in.U32();
      f.PackedSize = in.U32();
      f.UnpackedSize = in.U32();
      t.Fragments.push_back(f);
    }
    e.Textures.push_back(std::move(t));
  }
}

bool SameTexture(const cache::TTexture& a, const cache::TTexture& b) {
  if (a.Name != b.Name || a.Format != b.Format || a.Width != b.Width || a.Height != b.Height ||
      a.Fragments.size() != b.Fragments.size()) {
    return false;
  }
  for (std::size_t k = 0; k < a.Fragments.size(); ++k) {
    const cache::TFragment& x = a.Fragments[k];
    const cache::TFragment& y = b.Fragments[k];
    if (x.Offset != y.Offset || x.PackedSize != y.PackedSize || x.UnpackedSize != y.UnpackedSize) {
      return false;
    }
  }
  return true;
}

void CheckEntries(const std::vector<cache::TTexture>& got, const TExpected& expected, bool exact) {
  const std::size_t want = expected.Textures.size();
  // After EOutOfMemory the reader may have stopped earlier than the careful reader did.
  FUZZ_CHECK(exact ? got.size() == want : got.size() <= want, "entry count differs");
  for (std::size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(SameTexture(got[i], expected.Textures[i]),
               "entry " + std::to_string(i) + " differs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzsupport::RequestCap() = RequestCap;
  fuzzsupport::AddDefaultFlags(argc, argv, fuzzsupport::MemoryFlags());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = fuzzsupport::ScratchDir() + "/catalogue";
  fuzzsupport::WriteWholeFile(path, data, size);
  TExpected expected;
  ReadExpected(data, size, expected);

  std::vector<cache::TTexture> textures;
  cache::TNameStore names;
  try {
    cache::ReadCatalogue(path, textures, names);
  } catch (const base::EOutOfMemory&) {
    FUZZ_CHECK(expected.MayRunOutOfMemory, "EOutOfMemory for a catalogue that fits the caps");
    CheckEntries(textures, expected, false);
    return 0;
  } catch (const base::Exception& e) {
    FUZZ_CHECK(e.ClassName() == expected.Class,
               std::string("raised ") + e.ClassName() + ", expected " +
                   (expected.Class.empty() ? "success" : expected.Class));
    if (!expected.Message.empty()) {
      FUZZ_CHECK(e.Message() == expected.Message, "message differs: " + e.Message());
    }
    CheckEntries(textures, expected, true);
    return 0;
  }
  FUZZ_CHECK(expected.Class.empty(), "succeeded, expected " + expected.Class);
  CheckEntries(textures, expected, true);
  return 0;
}
