// Exports one texture described by the first bytes of the input from a data file made of the rest,
// then checks the output: a whole TGA image of the right size after success; after a failure the
// old content (or no file) and no temporary file left behind.
//
// Input: Format (LE16), Offset, PackedSize, UnpackedSize (LE32), Width, Height (LE16), a flag byte
// (bit 0 NoAlpha, bit 1 an old output file exists, bit 2 the output path is the data file), then
// the data file.

#include "batch/export.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"
#include "cache/catalogue.h"
#include "fuzz_support.h"

namespace {

using base::GetLe16;
using base::GetLe32;

constexpr std::size_t HeaderSize = 19;
constexpr std::uint64_t MaxPixels = std::uint64_t{16} << 20;
constexpr std::uint32_t MaxUnpacked = 64u << 20;
constexpr std::uint32_t SignedLimit = 0x80000000u;
const std::string OldContent = "old content";

std::string ReadAll(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
    std::fclose(f);
  }
  return bytes;
}

void CheckNoTemporaryFile(const std::string& dir) {
  for (const std::string& name : fuzzsupport::ListDir(dir)) {
    FUZZ_CHECK(name.compare(0, std::strlen(fuzzsupport::TempPrefix), fuzzsupport::TempPrefix) != 0,
               "temporary file left behind: " + name);
  }
}

void CheckImage(const std::string& tga, std::uint16_t format, std::uint16_t width,
                std::uint16_t height, bool noAlpha) {
  const std::size_t pixels = std::size_t{width} * height;
  FUZZ_CHECK(tga.size() == 18 + 4 * pixels, "output holds " + std::to_string(tga.size()) +
                                                " bytes, expected " +
                                                std::to_string(18 + 4 * pixels));
  const auto* p = reinterpret_cast<const std::uint8_t*>(tga.data());
  std::uint8_t header[18] = {};
  header[2] = 2;
  base::PutLe16(&header[12], width);
  base::PutLe16(&header[14], height);
  header[16] = 32;
  for (std::size_t k = 0; k < 18; ++k) {
    FUZZ_CHECK(p[k] == header[k], "TGA header byte " + std::to_string(k) + " wrong");
  }
  // Rows are stored bottom row first; only whole 4x4 blocks are decoded, the rest stays zero.
  const std::size_t decodedWidth = width / 4u * 4u;
  const std::size_t decodedHeight = height / 4u * 4u;
  for (std::size_t row = 0; row < height; ++row) {
    const std::size_t y = height - 1 - row;  // counted from the top
    const std::uint8_t* line = p + 18 + 4 * row * width;
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* bgra = line + 4 * x;
      if (x >= decodedWidth || y >= decodedHeight) {
        FUZZ_CHECK((bgra[0] | bgra[1] | bgra[2] | bgra[3]) == 0, "pixel outside the blocks set");
      } else if (noAlpha) {
        FUZZ_CHECK(bgra[3] == 255, "NoAlpha pixel not opaque");
      } else if (format == cache::FormatDXT1) {
        FUZZ_CHECK(bgra[3] == 0 || bgra[3] == 255, "DXT1 alpha neither 0 nor 255");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzsupport::AddDefaultFlags(argc, argv, fuzzsupport::MemoryFlags());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < HeaderSize) return 0;
  const std::uint16_t format = GetLe16(data);
  const std::uint32_t offset = GetLe32(data + 2);
  const std::uint32_t packed = GetLe32(data + 6);
  std::uint32_t unpacked = GetLe32(data + 10);
  const std::uint16_t width = GetLe16(data + 14);
  const std::uint16_t height = GetLe16(data + 16);
  const std::uint8_t flags = data[18];
  if (std::uint64_t{width} * height > MaxPixels) return 0;
  // Sizes of 2^31 and more are refused before any buffer is made; keep that path.
  if (unpacked < SignedLimit && unpacked > MaxUnpacked) unpacked = MaxUnpacked;

  static const std::string dataPath = fuzzsupport::ScratchDir() + "/data";
  static const std::string outDir = [] {
    const std::string dir = fuzzsupport::ScratchDir() + "/out";
    ::mkdir(dir.c_str(), 0755);
    return dir;
  }();
  static const std::string outPath = outDir + "/texture.tga";

  const std::string dataBytes(reinterpret_cast<const char*>(data + HeaderSize), size - HeaderSize);
  fuzzsupport::WriteWholeFile(dataPath, data + HeaderSize, size - HeaderSize);
  ::unlink(outPath.c_str());
  const bool oldOutput = (flags & 2) != 0;
  const bool outputIsData = (flags & 4) != 0;
  if (oldOutput) {
    fuzzsupport::WriteWholeFile(outPath, reinterpret_cast<const std::uint8_t*>(OldContent.data()),
                                OldContent.size());
  }

  batch::TExportOptions options;
  options.DataFile = dataPath;
  options.OutputFile = outputIsData ? dataPath : outPath;
  options.NoAlpha = (flags & 1) != 0;
  bool exported = false;
  try {
    batch::ExportTexture(format, offset, packed, unpacked, width, height, options);
    exported = true;
  } catch (const base::Exception&) {
    // The family's errors are the expected outcome of most inputs.
  }

  CheckNoTemporaryFile(outDir);
  CheckNoTemporaryFile(fuzzsupport::ScratchDir());
  if (outputIsData) {
    FUZZ_CHECK(!exported, "exported over the data file it was reading");
    FUZZ_CHECK(ReadAll(dataPath) == dataBytes, "data file changed");
    return 0;
  }
  if (exported) {
    CheckImage(ReadAll(outPath), format, width, height, options.NoAlpha);
  } else if (oldOutput) {
    FUZZ_CHECK(ReadAll(outPath) == OldContent, "failed export changed the old output");
  } else {
    FUZZ_CHECK(fuzzsupport::FileSize(outPath) < 0, "failed export left an output file");
  }
  return 0;
}
