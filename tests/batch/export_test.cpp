/*
 * Runs batch::ExportTexture on small payloads packed into a temporary data file and compares the
 * resulting TGA or DDS bytes with pictures that the helpers here build independently. A TScene
 * prepares the data file and the options; a test adjusts the options, then calls Export, or
 * ExportError when it expects a refusal. The first tests check pixels and headers, the next ones
 * refusals, permission bits, links and failed writes, and the last ones that output stays beneath
 * a given folder. Those last tests set process-wide switches in the output code, which must be set
 * before the export and reset after it, or later tests would inherit them.
 */
#include "batch/export.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "output/beneath.h"
#include "output/replacement.h"
#include "support/batch_scene.h"
#include "support/blocks.h"
#include "support/bytes.h"
#include "support/cache_writer.h"
#include "support/capture_error.h"
#include "support/temp_dir.h"
#include "support/update_scene.h"

namespace {

using testing_support::CaptureError;
using testing_support::FormatDXT1;
using testing_support::FormatDXT5;
using testing_support::Le16;
using testing_support::RaisedError;
using testing_support::Repeat;
using testing_support::SolidDxt1;
using testing_support::SolidDxt5;
using testing_support::TempDir;
using testing_support::TPayloadFault;

// "00 0A FF" -> the three bytes.
std::string HexBytes(const std::string& text) {
  std::string out;
  // Each step covers two digits and one separator. The bound i + 1 < size still admits a last pair
  // with no space after it: "00 0A FF" has 8 characters and is read at 0, 3 and 6. Empty text
  // gives an empty string, and std::stoi throws when no hex digit starts a pair.
  for (std::size_t i = 0; i + 1 < text.size(); i += 3) {
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The five red bits are shifted up without filling the low bits, so full red is 31 * 8 = 0xF8 and
// not 0xFF. The expected colours below follow the same rule, with six bits for green: 63 * 4 =
// 0xFC.
const std::string kRed = HexBytes("00 00 F8 FF");  // 0xF800 as B G R A
const std::string kZeroPixel(4, '\0');

// Twelve fixed bytes, two for the width, two for the height and two more fixed ones make 18, the
// offset at which the pixels start in the tests below.
std::string TgaHeader(std::uint16_t width, std::uint16_t height) {
  return HexBytes("00 00 02 00 00 00 00 00 00 00 00 00") + Le16(width) + Le16(height) +
         HexBytes("20 00");
}

// The TGA file of a width x height picture, rows bottom-up, `pixel(x, y)` with y = 0 at the top.
std::string Tga(std::uint16_t width, std::uint16_t height,
                const std::function<std::string(int, int)>& pixel) {
  std::string out = TgaHeader(width, height);
  // The counter is signed on purpose: with height 0 it starts at -1 and the loop never runs, which
  // leaves the header alone.
  for (int y = height - 1; y >= 0; --y) {
    for (int x = 0; x < width; ++x) out += pixel(x, y);
  }
  return out;
}

// 18 header bytes and 16 pixels of 4 bytes, 82 in all.
const std::string kRedTga4x4 = Tga(4, 4, [](int, int) { return kRed; });

// A data file with filler before the payload, so a non-zero offset is exercised too.
struct TScene {
  // The options only hold paths into this folder, so the scene has to live as long as a test
  // exports or reads files.
  TempDir Dir;
  testing_support::TFragmentRecord Fragment;
  batch::TExportOptions Options;

  explicit TScene(const std::string& payload, TPayloadFault fault = TPayloadFault::None) {
    testing_support::TDataFileBuilder data;
    data.AddBytes("filler");
    // The record returned here carries the offset and both sizes that Export passes on, so a test
    // never works them out itself. A fault asked for by the caller goes into the stored payload,
    // not into this record.
    Fragment = data.AddPayload(payload, 6, fault);
    Options.DataFile = Dir.Write("data.rtc", data.Bytes());
    Options.OutputFile = Dir / "out.tga";
  }

  // Options are read at the time of the call, so a test may change the format or output path and
  // export again from the same scene.
  void Export(std::uint16_t format, std::uint16_t width, std::uint16_t height) const {
    batch::ExportTexture(format, Fragment.Offset, Fragment.PackedSize, Fragment.UnpackedSize, width,
                         height, Options);
  }
  // Turns a raised error into its class name and message, so that a test can compare both as plain
  // strings.
  RaisedError ExportError(std::uint16_t format, std::uint16_t width, std::uint16_t height) const {
    return CaptureError([&] { Export(format, width, height); });
  }
};

// Uses lstat so that a symlink is reported as a link and not as the file it points to; the link
// tests depend on that. If the call fails, the test is marked failed and the zeroed struct gives
// mode 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// The payload stores its blocks from the top row down while the file stores pixel rows from the
// bottom up, so four different colours reveal a swapped row or column. The 0x55 bytes after the
// last block would show up as a wrong colour if they were decoded.
TEST(ExportTextureTest, WritesEightByEightBlocksBottomRowFirst) {
  // Top-left, top-right, bottom-left, bottom-right, then bytes no block may read.
  const struct {
    const char* label;
    std::uint16_t Format;
    std::string Payload;
    std::string Colors[4];  // as the file holds them, per block
  } cases[] = {
      {"DXT1, 8 bytes a block",
       FormatDXT1,
       SolidDxt1(0xF800) + SolidDxt1(0x07E0) + SolidDxt1(0x001F) + SolidDxt1(0xFFFF) +
           std::string(8, '\x55'),
       {kRed, HexBytes("00 FC 00 FF"), HexBytes("F8 00 00 FF"), HexBytes("F8 FC F8 FF")}},
      {"DXT5, 16 bytes a block",
       FormatDXT5,
       SolidDxt5(0x11, 0xF800) + SolidDxt5(0x22, 0x07E0) + SolidDxt5(0x33, 0x001F) +
           SolidDxt5(0x44, 0xFFFF) + std::string(16, '\x55'),
       {HexBytes("00 00 F8 11"), HexBytes("00 FC 00 22"), HexBytes("F8 00 00 33"),
        HexBytes("F8 FC F8 44")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TScene scene(c.Payload);
    scene.Export(c.Format, 8, 8);
    const std::string file = scene.Dir.Read("out.tga");
    // 18 + 8 * 8 * 4 = 274.
    ASSERT_EQ(file.size(), 274u);
    // Spelt out in full, so this check does not rest on TgaHeader being right.
    EXPECT_EQ(file.substr(0, 18),
              HexBytes("00 00 02 00 00 00 00 00 00 00 00 00 08 00 08 00 20 00"));
    EXPECT_EQ(file.substr(18, 4), c.Colors[2]) << "first pixel is the bottom-left one";
    // The last of 64 pixels starts at 18 + 63 * 4 = 270.
    EXPECT_EQ(file.substr(270, 4), c.Colors[1]) << "last pixel is the top-right one";
    // The block index comes from the pixel position: x = 5, y = 2 gives 2 * 0 + 1 = 1, the
    // top-right block, and x = 0, y = 7 gives 2, the bottom-left one.
    EXPECT_EQ(file, Tga(8, 8, [&](int x, int y) { return c.Colors[2 * (y / 4) + x / 4]; }));
    EXPECT_EQ(scene.Dir.Listing(), "data.rtc out.tga");
  }
}

// Only whole 4x4 blocks are decoded, yet the file has the full size of the picture: 6x6 gives 18 +
// 36 * 4 = 162 bytes, of which only the top-left 4x4 pixels are red.
TEST(ExportTextureTest, SizesTheFileByThePictureAndLeavesUncoveredPixelsZero) {
  const struct {
    const char* label;
    std::uint16_t Width, Height;
    std::size_t Blocks;  // red blocks in the payload
    std::size_t FileSize;
  } cases[] = {
      {"4x4: one block, 00 00 F8 FF per pixel", 4, 4, 1, 82},
      {"6x6: one block, two rows and two columns uncovered", 6, 6, 1, 162},
      {"5x9: one block across, two down", 5, 9, 2, 198},
      {"2x2: no block, the payload is still fetched", 2, 2, 1, 34},
      {"0x8: header alone", 0, 8, 0, 18},
      {"8x0: header alone", 8, 0, 0, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TScene scene(Repeat(SolidDxt1(0xF800), c.Blocks));
    scene.Export(FormatDXT1, c.Width, c.Height);
    const std::string file = scene.Dir.Read("out.tga");
    ASSERT_EQ(file.size(), c.FileSize);
    EXPECT_EQ(file.substr(0, 18), TgaHeader(c.Width, c.Height));
    // Integer division rounds down to whole blocks: 5 gives 4, 9 gives 8, and 2 gives 0, so the
    // 2x2 picture is expected to be all zero.
    const int coveredWidth = c.Width / 4 * 4;
    const int coveredHeight = c.Height / 4 * 4;
    EXPECT_EQ(file, Tga(c.Width, c.Height, [&](int x, int y) {
                return x < coveredWidth && y < coveredHeight ? kRed : kZeroPixel;
              }));
  }
}

TEST(ExportTextureTest, HeaderCarriesWidth65535AsFFFF) {
  // With height 0 there are no pixels, so an empty payload is enough and the file stays at 18
  // bytes even at the largest width. The width sits at bytes 12 and 13, the height at 14 and 15.
  TScene scene("");
  scene.Export(FormatDXT1, 65535, 0);
  EXPECT_EQ(scene.Dir.Read("out.tga").substr(12, 4), HexBytes("FF FF 00 00"));
}

TEST(ExportTextureTest, NoAlphaLeavesUncoveredPixelsTransparent) {
  // Three-colour block, every texel index 3: black, opaque only because of NoAlpha.
  TScene scene(Le16(0x001F) + Le16(0xF800) + std::string(4, '\xFF'));
  // The first colour, 0x001F, is not greater than the second, 0xF800, which is what selects the
  // three-colour mode of DXT1; there index 3 means transparent black. The option must make the 16
  // decoded pixels opaque and leave the other 20 of the 36 at four zero bytes.
  scene.Options.NoAlpha = true;
  scene.Export(FormatDXT1, 6, 6);
  EXPECT_EQ(scene.Dir.Read("out.tga"), Tga(6, 6, [](int x, int y) {
              return x < 4 && y < 4 ? HexBytes("00 00 00 FF") : kZeroPixel;
            }));
}

// A payload of 8x8 pixels whose bytes past the top level are a chain of either end goes out to
// DDS with every level, its bytes as they are (random here: no encoder made them), and the header
// counts them; bytes that are no chain stay out of the DDS, as without them. TGA shows the top
// level alone, whatever follows it.
TEST(ExportTextureTest, DdsHoldsTheChainAsItIsAndTgaTheTopLevel) {
  const struct {
    const char* label;
    std::uint16_t Format;
    // Below 8x8 come 4x4, 2x2 and 1x1, each taking one block. A chain is therefore one block
    // (ending at 4x4) or three (ending at 1x1); 12 bytes of DXT1 or 17 of DXT5 match neither.
    std::size_t PastTop;   // bytes after the four blocks of the top level
    std::uint32_t Levels;  // 0: one level, no mip count
  } cases[] = {
      {"DXT1 to 1x1", FormatDXT1, 3 * 8, 4},     {"DXT1 to 4x4", FormatDXT1, 8, 2},
      {"DXT5 to 1x1", FormatDXT5, 3 * 16, 4},    {"DXT1, no chain", FormatDXT1, 12, 0},
      {"DXT5, no chain", FormatDXT5, 16 + 1, 0}, {"DXT5, nothing past", FormatDXT5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // 8x8 pixels are four blocks: 32 bytes for DXT1, 64 for DXT5.
    const std::size_t top = 4 * testing_support::BlockBytes(c.Format);
    const std::string payload = testing_support::RandomBytes(top + c.PastTop, 3);
    TScene scene(payload);
    scene.Options.Format = image::TImageFormat::Dds;
    scene.Options.OutputFile = scene.Dir / "out.dds";
    scene.Export(c.Format, 8, 8);
    const std::string dds = scene.Dir.Read("out.dds");
    ASSERT_GE(dds.size(), 128u);
    // The two values differ by 0x20000, which is set only when the header also carries a level
    // count.
    EXPECT_EQ(dds.substr(8, 4), testing_support::Le32(c.Levels ? 0xA1007 : 0x81007));
    EXPECT_EQ(dds.substr(20, 4), testing_support::Le32(static_cast<std::uint32_t>(top)));
    // A single level is written as count 0, not 1.
    EXPECT_EQ(dds.substr(28, 4), testing_support::Le32(c.Levels));
    EXPECT_EQ(dds.substr(108, 4), testing_support::Le32(c.Levels ? 0x401008 : 0x1000));
    // The data follows a 128-byte header. Comparing inside EXPECT_TRUE keeps the random bytes out
    // of the failure message.
    EXPECT_TRUE(dds.substr(128) == (c.Levels ? payload : payload.substr(0, top)));

    scene.Options.Format = image::TImageFormat::Tga;
    scene.Options.OutputFile = scene.Dir / "out.tga";
    scene.Export(c.Format, 8, 8);
    // The same payload cut after the top level serves as the reference: equal TGA files show that
    // the bytes behind it had no effect.
    TScene topOnly(payload.substr(0, top));
    topOnly.Export(c.Format, 8, 8);
    EXPECT_EQ(scene.Dir.Read("out.tga"), topOnly.Dir.Read("out.tga"));
  }
}

// Everything refused here is known before the output path is opened: its old content stays, a
// missing file is not created and no temporary file is left beside it.
TEST(ExportTextureTest, RefusesBeforeTouchingTheOutput) {
  // clang-format off
  const struct {
    const char* label;
    // The message shows this number in upper-case hex without padding: 0x20A becomes 20A and 0
    // becomes 0.
    std::uint16_t Format;
    std::uint16_t Width, Height;
    // The short payloads miss the need by one byte: 8x8 takes 4 * 8 = 32 bytes in DXT1 and 4 * 16
    // = 64 in DXT5. The DXT5 4x4 case has 8 bytes where 16 are needed.
    std::string Payload;
    TPayloadFault Fault;
    RaisedError Want;
  } cases[] = {
      {"format 0x206", 0x206, 4, 4, SolidDxt1(0xF800), TPayloadFault::None,
       {"Exception", "Unsupported format(206)"}},
      {"format 0x20A", 0x20A, 4, 4, SolidDxt1(0xF800), TPayloadFault::None,
       {"Exception", "Unsupported format(20A)"}},
      {"format 0", 0, 4, 4, SolidDxt1(0xF800), TPayloadFault::None,
       {"Exception", "Unsupported format(0)"}},
      {"DXT1 8x8 one byte short", FormatDXT1, 8, 8, std::string(31, '\0'), TPayloadFault::None,
       {"EReadError", "Stream read error"}},
      {"DXT5 8x8 one byte short", FormatDXT5, 8, 8, std::string(63, '\0'), TPayloadFault::None,
       {"EReadError", "Stream read error"}},
      {"DXT5 4x4 holding a DXT1 block", FormatDXT5, 4, 4, SolidDxt1(0xF800), TPayloadFault::None,
       {"EReadError", "Stream read error"}},
      {"the fetch fails: wrong stream header", FormatDXT1, 4, 4, SolidDxt1(0xF800),
       TPayloadFault::WrongHeader, {"Exception", "Wrong header: DA78"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    for (const bool existing : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (existing ? ", output exists" : ", output missing"));
      // Every combination gets a new folder, because the listing below must name exactly the files
      // of this one run.
      TScene scene(c.Payload, c.Fault);
      if (existing) scene.Dir.Write("out.tga", "old content");
      const RaisedError e = scene.ExportError(c.Format, c.Width, c.Height);
      EXPECT_EQ(e.ClassName, c.Want.ClassName);
      EXPECT_EQ(e.Message, c.Want.Message);
      if (existing) {
        EXPECT_EQ(scene.Dir.Read("out.tga"), "old content");
        EXPECT_EQ(scene.Dir.Listing(), "data.rtc out.tga");
      } else {
        EXPECT_EQ(scene.Dir.Listing(), "data.rtc");
      }
    }
  }
}

// The data file must be recognised as a file and not by its spelling: a "./" in the path, a hard
// link and a symlink all lead to the same refusal. Other links at the output path are replaced, as
// a later test shows, so this case has to be told apart before that happens.
TEST(ExportTextureTest, OutputThatCannotBeWrittenThereIsAnOpenError) {
  const struct {
    const char* label;
    std::function<void(const TempDir&)> Setup;
    std::string Output;  // inside the scene's folder
  } cases[] = {
      {"a directory at the path", [](const TempDir& d) { ::mkdir((d / "out.tga").c_str(), 0777); },
       "out.tga"},
      {"a missing folder", [](const TempDir&) {}, "missing/out.tga"},
      {"a path under a regular file", [](const TempDir&) {}, "data.rtc/out.tga"},
      {"the data file itself", [](const TempDir&) {}, "data.rtc"},
      {"the data file spelt another way", [](const TempDir&) {}, "./data.rtc"},
      {"a hard link to the data file",
       [](const TempDir& d) {
         // ASSERT returns from the lambda only, which is allowed since it returns void; the loop
         // below goes on after a failure here.
         ASSERT_EQ(::link((d / "data.rtc").c_str(), (d / "hard.rtc").c_str()), 0);
       },
       "hard.rtc"},
      {"a symlink to the data file",
       [](const TempDir& d) { ASSERT_EQ(::symlink("data.rtc", (d / "sym.rtc").c_str()), 0); },
       "sym.rtc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TScene scene(SolidDxt1(0xF800));
    const std::string data = scene.Dir.Read("data.rtc");
    c.Setup(scene.Dir);
    // Taken after Setup, so the directory or link it made counts as part of the state that must
    // not change.
    const std::string before = scene.Dir.Listing();
    scene.Options.OutputFile = scene.Dir / c.Output;
    const RaisedError e = scene.ExportError(FormatDXT1, 4, 4);
    EXPECT_EQ(e.ClassName, "EFOpenError");
    EXPECT_EQ(e.Message, "Unable to open file \"" + scene.Options.OutputFile + "\"");
    EXPECT_EQ(scene.Dir.Read("data.rtc"), data);
    EXPECT_EQ(scene.Dir.Listing(), before);
  }
}

TEST(ExportTextureTest, ReplacesALongerFileKeepingItsPermissionBits) {
  TScene scene(SolidDxt1(0xF800));
  // 1000 bytes against the 82 of the new image: any old content left behind it would make the
  // comparison fail.
  const std::string out = scene.Dir.Write("out.tga", std::string(1000, 'x'));
  // An unusual mode, unlike the 0644 that a new file gets under umask 022, so keeping it cannot be
  // mistaken for the default.
  ASSERT_EQ(::chmod(out.c_str(), 0604), 0);
  scene.Export(FormatDXT1, 4, 4);
  EXPECT_EQ(scene.Dir.Read("out.tga"), kRedTga4x4);
  EXPECT_EQ(ModeOf(out) & 07777, 0604u);
  EXPECT_EQ(scene.Dir.Listing(), "data.rtc out.tga");
}

TEST(ExportTextureTest, NewFileGetsTheDefaultModeLessTheUmask) {
  TScene scene(SolidDxt1(0xF800));
  // The umask belongs to the whole process, so it is put back right after the export, before any
  // check. 0666 less 027 leaves the 0640 expected below.
  const mode_t saved = ::umask(027);
  scene.Export(FormatDXT1, 4, 4);
  ::umask(saved);
  const mode_t mode = ModeOf(scene.Options.OutputFile);
  EXPECT_TRUE(S_ISREG(mode));
  EXPECT_EQ(mode & 07777, 0640u);
}

TEST(ExportTextureTest, ReplacesALinkAtThePathAndSparesItsTarget) {
  const struct {
    const char* label;
    // symlink and link have the same signature, so one loop body serves both. With either, writing
    // through the path would change victim.txt.
    int (*MakeLink)(const char*, const char*);
  } cases[] = {{"symlink", ::symlink}, {"hard link", ::link}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TScene scene(SolidDxt1(0xF800));
    const std::string victim = scene.Dir.Write("victim.txt", "keep me");
    ASSERT_EQ(c.MakeLink(victim.c_str(), scene.Options.OutputFile.c_str()), 0);
    scene.Export(FormatDXT1, 4, 4);
    EXPECT_EQ(scene.Dir.Read("victim.txt"), "keep me");
    // ModeOf does not follow links, so this passes only if the symlink itself is gone and a file
    // stands in its place.
    EXPECT_TRUE(S_ISREG(ModeOf(scene.Options.OutputFile)));
    EXPECT_EQ(scene.Dir.Read("out.tga"), kRedTga4x4);
    EXPECT_EQ(scene.Dir.Listing(), "data.rtc out.tga victim.txt");
  }
}

TEST(ExportTextureTest, DeviceThatCannotTakeTheBytesIsAWriteError) {
  TScene scene(SolidDxt1(0xF800));
  // On Linux this device opens normally and fails each write with ENOSPC, so the error must come
  // from writing and not from opening.
  scene.Options.OutputFile = "/dev/full";
  const RaisedError e = scene.ExportError(FormatDXT1, 4, 4);
  EXPECT_EQ(e.ClassName, "EWriteError");
  EXPECT_EQ(e.Message, "Stream write error");
}

// A full disk is played by a file-size limit in a child process, which ignores SIGXFSZ as the tool
// does, so the write returns EFBIG instead of ending the process.
TEST(ExportTextureTest, FullDiskKeepsTheOldFileAndLeavesNoTemporary) {
  TScene scene(Repeat(SolidDxt1(0xF800), 4));
  scene.Dir.Write("out.tga", "old content");
  // The export runs in the child, so its result has to travel back as text; a failed check there
  // would not reach the parent's test result.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit holds for the rest of the process's life in practice, which is why it is set in
    // the child only. 18 + 64 * 4 = 274 bytes are needed and 100 allowed.
    const rlimit limit{100, 100};  // the 274-byte image cannot fit
    std::string text = "no limit";
    if (::setrlimit(RLIMIT_FSIZE, &limit) == 0) {
      const RaisedError e = scene.ExportError(FormatDXT1, 8, 8);
      text = e.ClassName + ": " + e.Message;
    }
    // The file-size limit applies to files and not to pipes, so this report still gets through.
    // Leaving by _exit afterwards runs no destructors, so the child's copy of the scene cleans
    // nothing up while the parent still needs the folder.
    const ssize_t ignored = ::write(report[1], text.data(), text.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[256];
  // read returns 0 only once every write end is closed, so the parent has to close its own copy
  // first or it would wait here forever.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Decided after the child has been waited for, so a skip leaves no zombie. A child that died
  // early leaves the text empty and fails the next check.
  if (text == "no limit") GTEST_SKIP() << "this machine refuses RLIMIT_FSIZE";
  EXPECT_EQ(text, "EWriteError: Stream write error");
  EXPECT_EQ(scene.Dir.Read("out.tga"), "old content");
  EXPECT_EQ(scene.Dir.Listing(), "data.rtc out.tga");
}

// How a BeneathTest resolves: with openat2, with the walk, or with an openat2 that answers EAGAIN
// (as while anything on the machine renames) always, or two calls out of three.
struct TResolution {
  // Also becomes the suffix of the test name, so it has to be made of letters and digits only.
  const char* Name;
  output::TResolver Resolver;
  // Null leaves openat2 to answer for itself.
  bool (*Busy)();
};

// googletest finds this by the argument's type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const TResolution& resolution, std::ostream* out) { *out << resolution.Name; }

bool AlwaysBusy() { return true; }

std::atomic<unsigned> gBusyCalls{0};
// Calls 0 and 1 report busy and call 2 does not, then the cycle repeats. The counter runs on from
// test to test, so a path may start at any point of the cycle.
bool BusyTwiceInThree() { return gBusyCalls++ % 3 != 2; }

// Names from the catalogue may not leave the batch's folder, whichever way paths are resolved:
// with openat2, or with the walk taken where the kernel lacks or refuses it, or where openat2
// stays busy.
class BeneathTest : public ::testing::TestWithParam<TResolution> {
 protected:
  void SetUp() override {
    output::ForceWalk(GetParam().Resolver == output::TResolver::Walk);
    // Asked after ForceWalk, so the walk cases find the walk active, and the openat2 cases are
    // skipped where the kernel lacks it.
    if (output::ActiveResolver() != GetParam().Resolver) {
      GTEST_SKIP() << "this kernel has no openat2";
    }
    output::SetOpenat2Busy(GetParam().Busy);
  }
  // googletest calls this after a skip in SetUp too, so the switches are reset in either case.
  void TearDown() override {
    output::SetOpenat2Busy(nullptr);
    output::ForceWalk(false);
  }

  // The scene's folder holds "work", the batch's folder, and "outside", which must stay empty.
  struct TRoot {
    explicit TRoot(TScene& scene)
        : Work(scene.Dir / "work"),
          Outside(scene.Dir / "outside"),
          Fd(Make(scene.Dir, Work, Outside)),
          Scene(scene) {
      scene.Options.OutputPolicy = output::TPathPolicy::Beneath;
      // Only the descriptor's number is handed over; this object keeps it open and must outlive
      // the export.
      scene.Options.OutputRoot = Fd.Fd();
    }
    // Static because it runs while the object is still being built, so it takes the finished paths
    // as arguments.
    static base::TFile Make(const TempDir& dir, const std::string& work,
                            const std::string& outside) {
      for (const std::string& folder : {work, outside, work + "/sub", work + "/real"}) {
        EXPECT_EQ(::mkdir(folder.c_str(), 0777), 0) << folder;
      }
      // Relative targets count from the folder that holds the link: "sub/up" starts in work/sub,
      // so two steps up reach the scene's folder and then "outside", while "sub/back" climbs once
      // and stays in work.
      const std::pair<const char*, std::string> links[] = {
          {"abs", outside},
          {"rel", "../outside"},
          {"sub/up", "../../outside"},
          {"sub/chain", "../rel"},
          {"dangling", "nowhere"},
          {"loop", "loop"},
          {"inner", "real"},
          {"inner2", "inner"},
          {"sub/back", "../real"},
          {"sub/deep", "../sub/../real"},
          {"absreal", "/real"},
      };
      for (const auto& [name, target] : links) {
        EXPECT_EQ(::symlink(target.c_str(), (work + "/" + name).c_str()), 0) << name;
      }
      dir.Write("work/file", "a file");
      // O_PATH gives a handle that only marks a place for later lookups; the folder cannot be read
      // through it.
      return base::TFile(::open(work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    // Members are initialised in the order declared here, so both paths must stay ahead of Fd,
    // whose initialiser uses them.
    std::string Work;
    std::string Outside;
    base::TFile Fd;
    TScene& Scene;
  };
};

INSTANTIATE_TEST_SUITE_P(
    Resolvers, BeneathTest,
    ::testing::Values(TResolution{"Openat2", output::TResolver::Openat2, nullptr},
                      TResolution{"Walk", output::TResolver::Walk, nullptr},
                      TResolution{"Openat2AlwaysBusy", output::TResolver::Openat2, AlwaysBusy},
                      TResolution{"Openat2BusyAtTimes", output::TResolver::Openat2,
                                  BusyTwiceInThree}),
    [](const ::testing::TestParamInfo<TResolution>& info) { return info.param.Name; });

TEST_P(BeneathTest, RefusesPathsThatLeaveTheFolder) {
  // One byte more than a single name may have.
  const std::string longStep(NAME_MAX + 1, 'n');
  std::string longPath;
  while (longPath.size() < PATH_MAX) longPath += "./";
  const struct {
    const char* label;
    // The case with the zero byte passes its length, 7, because a plain literal would end at that
    // byte.
    std::string Output;  // relative to "work", unless absolute
  } cases[] = {
      {"an absolute path", ""},  // filled with the outside folder below
      {"a .. step", "../outside/x.tga"},
      {"a .. step in the middle", "sub/../../outside/x.tga"},
      {"a .. step that would stay inside", "sub/../x.tga"},
      {"a zero byte", std::string("x\0y.tga", 7)},
      {"an absolute symlink to a folder outside", "abs/x.tga"},
      {"an absolute symlink, even one that names a folder inside", "absreal/x.tga"},
      {"a relative symlink to a folder outside", "rel/x.tga"},
      {"a symlink deeper down that climbs out", "sub/up/x.tga"},
      {"a chain of symlinks that climbs out", "sub/chain/x.tga"},
      {"a dangling symlink, which is not made", "dangling/x.tga"},
      {"a symlink loop", "loop/x.tga"},
      {"a folder that is a file", "file/x.tga"},
      {"a step longer than a name may be", longStep + "/x.tga"},
      {"a folder path of PATH_MAX bytes", "sub/" + std::string(PATH_MAX, 'p') + "/x.tga"},
      {"steps that stay inside, but a path of PATH_MAX bytes", "inner/" + longPath + "x.tga"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TScene scene(SolidDxt1(0xF800));
    // Built anew for each case, so a file left by one path cannot hide or cause a failure in the
    // next.
    TRoot root(scene);
    scene.Options.OutputFile = c.Output.empty() ? root.Outside + "/x.tga" : c.Output;
    const RaisedError e = scene.ExportError(FormatDXT1, 4, 4);
    EXPECT_EQ(e.ClassName, "EFOpenError");
    EXPECT_EQ(e.Message, "Unable to open file \"" + scene.Options.OutputFile + "\"");
    EXPECT_EQ(testing_support::Tree(root.Outside), "");
    EXPECT_EQ(scene.Dir.Listing(), "data.rtc outside work");
    EXPECT_EQ(::access((root.Work + "/x").c_str(), F_OK), -1) << "cut at the zero byte";
    EXPECT_EQ(::access((root.Work + "/x.tga").c_str(), F_OK), -1);
    // Creating a file or folder through the "dangling" link would make this name appear.
    EXPECT_EQ(::access((root.Work + "/nowhere").c_str(), F_OK), -1);
    EXPECT_EQ(testing_support::Tree(root.Work + "/real"), "");
    EXPECT_EQ(testing_support::Tree(root.Work + "/sub").find(".tga"), std::string::npos);
  }
}

// Global because the hook that counts is a lambda without captures.
std::atomic<int> gWalkParentSteps{0};

TEST_P(BeneathTest, TakesPathsThatStayInside) {
  const struct {
    const char* label;
    std::string Output;
    std::string Written;  // where the image lands, relative to "work"
  } cases[] = {
      {"a plain name", "x.tga", "x.tga"},
      {"a name starting with two dots", "..x.tga", "..x.tga"},
      {"missing folders are made", "new/deeper/x.tga", "new/deeper/x.tga"},
      {"a dot step", "./x.tga", "x.tga"},
      {"a symlink that stays inside", "inner/x.tga", "real/x.tga"},
      {"a chain of symlinks that stays inside", "inner2/x.tga", "real/x.tga"},
      {"a symlink with .. that stays inside", "sub/back/x.tga", "real/x.tga"},
      {"a symlink with .. twice that stays inside", "sub/deep/x.tga", "real/x.tga"},
      {"a folder made beyond a symlink", "inner/made/x.tga", "real/made/x.tga"},
  };
  // The walk's ".." steps, counted: where openat2 cannot answer, the walk must have.
  gWalkParentSteps = 0;
  // The rows "sub/back" and "sub/deep" supply the parent steps: their link targets contain "..",
  // which the walk has to take one by one.
  output::SetBeforeParentStep([] { ++gWalkParentSteps; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TScene scene(SolidDxt1(0xF800));
    TRoot root(scene);
    scene.Options.OutputFile = c.Output;
    scene.Export(FormatDXT1, 4, 4);
    // Read at the place behind the links: "inner2/x.tga" goes through inner to real, so the image
    // must stand at real/x.tga.
    EXPECT_EQ(testing_support::ReadFileBytes(root.Work + "/" + c.Written), kRedTga4x4);
    EXPECT_EQ(scene.Dir.Listing(), "data.rtc outside work");
    EXPECT_EQ(testing_support::Tree(root.Outside), "");
  }
  // Removed before the checks below, since the hook is shared by the whole process.
  output::SetBeforeParentStep(nullptr);
  // Where openat2 may answer, the kernel itself answers EAGAIN to a ".." step while anything on
  // the machine renames, so the walk may have taken over a path: only the verdict is promised.
  if (GetParam().Resolver == output::TResolver::Walk || GetParam().Busy == AlwaysBusy) {
    EXPECT_GT(gWalkParentSteps, 0);
  }
  // A busy openat2 is no reason to give it up for later paths.
  EXPECT_EQ(output::ActiveResolver(), GetParam().Resolver);
}

// A folder moved out from under the walk between two of its steps: ".." then leads elsewhere
// than where the walk came from, and the walk must not go on from there.
std::string gMoveFrom;
std::string gMoveTo;

// The link a/b/up points to ../c, so the image would normally land in work/a/c. The hook moves a/b
// into "outside" just before the step up; from there ".." is "outside", which has a folder c of
// its own, and a walk that went on would write the image there.
TEST(WalkTest, RefusesToGoOnWhereAFolderWasMovedMeanwhile) {
  // The hook sits in the walk's own steps, so openat2 has to be kept out of this test.
  output::ForceWalk(true);
  TScene scene(SolidDxt1(0xF800));
  const std::string work = scene.Dir / "work";
  const std::string outside = scene.Dir / "outside";
  for (const std::string& folder :
       {work, outside, work + "/a", work + "/a/b", work + "/a/c", outside + "/c"}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0) << folder;
  }
  ASSERT_EQ(::symlink("../c", (work + "/a/b/up").c_str()), 0);
  base::TFile root(::open(work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  scene.Options.OutputPolicy = output::TPathPolicy::Beneath;
  scene.Options.OutputRoot = root.Fd();
  scene.Options.OutputFile = "a/b/up/x.tga";
  gMoveFrom = work + "/a/b";
  gMoveTo = outside + "/b";
  // Should the hook run again, the rename finds no source and changes nothing.
  output::SetBeforeParentStep([] { ::rename(gMoveFrom.c_str(), gMoveTo.c_str()); });
  const RaisedError e = scene.ExportError(FormatDXT1, 4, 4);
  output::SetBeforeParentStep(nullptr);
  output::ForceWalk(false);
  EXPECT_EQ(e.ClassName, "EFOpenError");
  EXPECT_EQ(testing_support::Tree(outside + "/c"), "");
  // The folder the link first meant must stay empty as well: the export is refused, not sent back
  // to its old target.
  EXPECT_EQ(testing_support::Tree(work + "/a/c"), "");
}

}  // namespace
