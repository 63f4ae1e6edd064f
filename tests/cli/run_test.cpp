/*
 * Runs the built tool in temporary folders and compares what it leaves behind: both console
 * streams, the exit status, the folder's listing and the bytes of the exported images. A typical
 * test writes a small cache with the support builders, starts the tool through RunTool with that
 * folder as current directory, and checks the ToolResult against text built by Lines, Progress and
 * SolidTga. RunOptions carries what arguments cannot express, such as closed streams, inherited
 * descriptors, a file size limit or an environment variable. Error reports contain addresses
 * unknown beforehand, so ExpectUncaughtReport checks their shape instead. The expected statuses
 * are 0 for success, 1 for a failed export, 2 for a usage error and 217 for an unhandled error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/batch_scene.h"
#include "support/cache_writer.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

using testing_support::Bare;
using testing_support::BuildCache;
using testing_support::FormatDXT1;
using testing_support::FormatDXT5;
using testing_support::Listed;
using testing_support::RunOptions;
using testing_support::RunTool;
using testing_support::Solid;
using testing_support::Spoiled;
using testing_support::TempDir;
using testing_support::TFixtureTexture;
using testing_support::ToolResult;
using testing_support::TPayloadFault;
using testing_support::TSink;
using testing_support::WriteCache;

using testing_support::CatalogueName;
using testing_support::DataName;

// Sixteen uppercase hexadecimal digits: a 64-bit address as the report writes it.
bool IsAddress(const std::string& text) {
  // The length test is what rejects empty text, because find_first_not_of finds no foreign
  // character there either.
  return text.size() == 16 && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// Each text followed by CR LF, as every console line ends.
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  // Joining std::string objects keeps NUL bytes inside a line, which the tests with odd texture
  // names depend on. An empty list gives empty text, not a lone CR LF.
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

// The caller supplies the percentage, because a run of one texture shows 100, which the usual
// (number - 1) * 100 / (count - 1) cannot give: it would divide by zero. The time is fixed text,
// so a run that estimates more than 0 minutes fails the comparison.
std::string Progress(int number, int count, int percent) {
  return std::to_string(number) + " out of " + std::to_string(count) + "(" +
         std::to_string(percent) + " %) Approx time left: 0 minutes";
}

// The file a 4x4 texture of `color` becomes: header, then 16 pixels B G R A.
std::string SolidTga(std::uint16_t color) {
  // Takes one channel out of the 5-6-5 colour and moves it to the top of a byte, leaving the low
  // bits zero instead of repeating the high ones. Red in 0xF800 is 31, which becomes 31 << 3 =
  // 248, and green in 0x07E0 is 63, which becomes 63 << 2 = 252.
  const auto channel = [&](int shift, int mask, int up) {
    return static_cast<char>(((color >> shift) & mask) << up);
  };
  const std::string pixel = {channel(0, 0x1F, 3), channel(5, 0x3F, 2), channel(11, 0x1F, 3),
                             static_cast<char>(0xFF)};
  // The explicit length is needed because the header begins with a NUL, where a plain C string
  // would end. It describes an uncompressed true-colour TGA, with width 4 at byte 12, height 4 at
  // byte 14 and 32 bits per pixel at byte 16. With 16 pixels of 4 bytes the file has 18 + 64 = 82
  // bytes.
  std::string out = std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x04\0\x04\0\x20\0", 18);
  for (int i = 0; i < 16; ++i) out += pixel;
  return out;
}

// The report that ends a run on an error nobody handled: a raise address, the error, the stack,
// an empty line; addresses in 16 uppercase hex digits.
void ExpectUncaughtReport(const std::string& out, const std::string& error) {
  SCOPED_TRACE("report:\n" + out);
  // Guards the subtraction below, which would wrap around for output shorter than four bytes. A
  // failed ASSERT leaves only this helper, so the calling test still runs its remaining checks.
  ASSERT_GE(out.size(), 4u);
  ASSERT_EQ(out.substr(out.size() - 4), "\r\n\r\n") << "ends with an empty line";
  std::vector<std::string> lines;
  // Cuts the output at each CR LF. Since the text ends in two of them, the last piece is empty:
  // "A\r\n\r\n" gives "A" and "". A bare LF would stay inside a piece, and the check in the loop
  // catches it there.
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = out.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(out.substr(start, end - start));
    ASSERT_EQ(lines.back().find('\n'), std::string::npos) << "a line ends without CR";
    start = end + 2;
  }
  // The shortest valid report has the heading, the error, the raise address and the closing empty
  // line. The indexing below relies on this count.
  ASSERT_GE(lines.size(), 4u);
  const std::string lead = "An unhandled exception occurred at $";
  // The 17 characters after the lead are the 16 digits of the address and the colon.
  ASSERT_EQ(lines[0].size(), lead.size() + 17) << lines[0];
  ASSERT_EQ(lines[0].substr(0, lead.size()), lead);
  ASSERT_EQ(lines[0].back(), ':');
  const std::string address = lines[0].substr(lead.size(), 16);
  EXPECT_TRUE(IsAddress(address)) << address;
  EXPECT_EQ(lines[1], error);
  // The stack starts with the raise address itself, so this line must repeat the one in the
  // heading.
  EXPECT_EQ(lines[2], "  $" + address);
  // Stops before the closing empty line, and does nothing when the report has four lines. A stack
  // line is 19 characters long: two spaces, the dollar sign and 16 digits.
  for (std::size_t k = 3; k + 1 < lines.size(); ++k) {
    EXPECT_TRUE(lines[k].size() == 19 && lines[k].substr(0, 3) == "  $" &&
                IsAddress(lines[k].substr(3)))
        << lines[k];
  }
  EXPECT_EQ(lines.back(), "");
}

// --- Tests.

TEST(RunTest, NoArgumentsWriteTheUsageText) {
  // The folder has no catalogue, so status 0 also shows that the usage text comes before any
  // attempt to read one. With a stray word as argument the same empty folder ends in 217, as a
  // later test expects.
  TempDir dir;
  const ToolResult r = RunTool({}, dir.Path());
  EXPECT_EQ(r.Out, Lines({
                       "Usage: morvextexture [-l] [-a] [-n] [-h <file.rtc>] [-d <file.rtc>] "
                       "[-e <name>] [-o <imagename>]",
                       " -l : List all names",
                       " -h : Header filename",
                       " -d : Data filename",
                       " -e : Export named texture",
                       " -n : Discard alpha channel",
                       " -o : Filename of outputted TGA texture. Outputted in highest resolution.",
                       " -a : Export all.",
                   }));
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(dir.Listing(), "");
}

// Fixes the format of a list line: name, width and height in decimal, then the format and the
// unpacked size of the first fragment in eight hex digits. A texture with fragments of 16 and 32
// bytes therefore ends in 00000010. The extreme values 65535 and 0xFFFFFFFF would turn negative if
// they were printed as signed numbers.
TEST(RunTest, ListWritesOneLinePerTextureInCatalogueOrder) {
  const auto entry = [](std::string name, std::uint16_t format, std::uint16_t width,
                        std::uint16_t height, std::vector<std::uint32_t> unpacked) {
    // Only the last field of a record reaches the list, so the other three hold arbitrary small
    // values.
    std::vector<testing_support::TFragmentRecord> fragments;
    for (std::uint32_t size : unpacked) fragments.push_back({1, 0, 0, size});
    return Listed(name, format, width, height, fragments);
  };
  // clang-format off
  const struct {
    const char* label;
    std::vector<TFixtureTexture> Entries;
    std::string Want;
  } cases[] = {
      {"an empty catalogue lists nothing", {}, ""},
      {"fields in decimal and eight-digit hex",
       {entry("grass", FormatDXT1, 64, 32, {1024}), entry("big", 0xABCD, 65535, 0, {0xFFFFFFFF}),
        entry("two fragments", FormatDXT5, 8, 4, {16, 32})},
       Lines({"grass, 64, 32 - 00000205 - 00000400", "big, 65535, 0 - 0000ABCD - FFFFFFFF",
              "two fragments, 8, 4 - 00000207 - 00000010"})},
      {"no fragments ends in zeros", {entry("bare", FormatDXT1, 4, 4, {})},
       Lines({"bare, 4, 4 - 00000205 - 00000000"})},
      {"names are written byte for byte", {entry(std::string("a\0b\xFF ", 5), FormatDXT1, 4, 4, {8})},
       Lines({std::string("a\0b\xFF ", 5) + ", 4, 4 - 00000205 - 00000008"})},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // Only the catalogue is written, so these cases also show that listing works without a data
    // file.
    testing_support::WriteFile(dir / CatalogueName, BuildCache(c.Entries).Catalogue);
    const ToolResult r = RunTool({"-l"}, dir.Path());
    EXPECT_EQ(r.Out, c.Want);
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Status, 0);
  }
}

// Reading the catalogue is a step of its own, before any mode is looked at: a word that selects no
// mode still fails when the catalogue is missing, and stays silent when it is there. In the -h
// case the default catalogue exists, so the failure proves that the named file is used instead of
// it.
TEST(RunTest, CatalogueIsReadWhateverModeIsAsked) {
  // clang-format off
  const struct {
    const char* label;
    std::vector<std::string> Args;
    bool HasCatalogue;
    int Status;
    std::string Error;  // second line of the report; empty: no output at all
  } cases[] = {
      {"no mode, catalogue present", {"word"}, true, 0, ""},
      {"no mode, catalogue missing", {"word"}, false, 217,
       "EFOpenError: Unable to open file \"texture.cache.hdr.rtc\""},
      {"-l, catalogue missing: no list line", {"-l", "-h", "missing.rtc"}, true, 217,
       "EFOpenError: Unable to open file \"missing.rtc\""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    if (c.HasCatalogue) WriteCache(dir.Path(), {Solid("a")});
    const ToolResult r = RunTool(c.Args, dir.Path());
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Err, "");
    if (c.Error.empty()) {
      EXPECT_EQ(r.Out, "");
    } else {
      // The whole of standard output is passed on, so a list line before the report would break
      // the check of its heading.
      ExpectUncaughtReport(r.Out, c.Error);
    }
    EXPECT_FALSE(dir.Exists("a.tga") || dir.Exists("texture.tga"));
  }
}

// The arguments give -e before -l, yet the list is expected first: the tool's own order of steps
// counts, not the order typed. The list also stays complete when the name is not found and the run
// ends with status 1.
TEST(RunTest, ListComesBeforeTheExportByName) {
  // clang-format off
  const struct {
    const char* label;
    std::string Name;
    std::string Want;
    int Status;
    bool Exported;
  } cases[] = {
      {"found", "b", Lines({"a, 4, 4 - 00000205 - 00000008", "b, 4, 4 - 00000205 - 00000008"}),
       0, true},
      {"not found", "c",
       Lines({"a, 4, 4 - 00000205 - 00000008", "b, 4, 4 - 00000205 - 00000008",
              "No texture found with name: \"c\""}),
       1, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    WriteCache(dir.Path(), {Solid("a", 0xF800), Solid("b", 0x07E0)});
    const ToolResult r = RunTool({"-e", c.Name, "-l"}, dir.Path());
    EXPECT_EQ(r.Out, c.Want);
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(dir.Read("texture.tga"), c.Exported ? SolidTga(0x07E0) : "");
  }
}

// Although -a comes first on the command line, the export by name wins. The missing progress lines
// and the absence of a.tga and b.tga from the listing show that the batch never started.
TEST(RunTest, ExportByNameThatSucceedsEndsTheRunBeforeTheBatch) {
  TempDir dir;
  WriteCache(dir.Path(), {Solid("a", 0xF800), Solid("b", 0x07E0)});
  const ToolResult r = RunTool({"-a", "-e", "b"}, dir.Path());
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(dir.Read("texture.tga"), SolidTga(0x07E0));
  EXPECT_EQ(dir.Listing(), "texture.cache.data.rtc texture.cache.hdr.rtc texture.tga");
}

// An unknown name does not end the run, unlike an export that fails. The batch after it exports
// both textures, but its success does not reset the status, which stays 1. Names are compared
// exactly, so neither "A" nor "a " finds "a".
TEST(RunTest, NameNotFoundIsReportedAndTheBatchStillRuns) {
  // clang-format off
  const struct {
    const char* label;
    std::vector<std::string> Args;
    std::string Want;
    std::string Listing;
  } cases[] = {
      {"-e with -a", {"-e", "nosuch", "-a"},
       Lines({"No texture found with name: \"nosuch\"", Progress(1, 2, 0), Progress(2, 2, 100)}),
       "a.tga b.tga texture.cache.data.rtc texture.cache.hdr.rtc"},
      {"names differ in case only", {"-e", "A"}, Lines({"No texture found with name: \"A\""}),
       "texture.cache.data.rtc texture.cache.hdr.rtc"},
      {"nothing is trimmed", {"-e", "a "}, Lines({"No texture found with name: \"a \""}),
       "texture.cache.data.rtc texture.cache.hdr.rtc"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    WriteCache(dir.Path(), {Solid("a", 0xF800), Solid("b", 0x07E0)});
    const ToolResult r = RunTool(c.Args, dir.Path());
    EXPECT_EQ(r.Out, c.Want);
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(dir.Listing(), c.Listing);
  }
}

// The two ways to export resolve a duplicate differently. By name the first match in the catalogue
// is taken, here 0xF800. In the batch both entries map to dup.tga and both get a progress line,
// and the file of the later entry, 0x07E0, must be the one that remains.
TEST(RunTest, DuplicateNamesExportTheFirstByNameAndTheLastInTheBatch) {
  TempDir dir;
  WriteCache(dir.Path(), {Solid("dup", 0xF800), Solid("dup", 0x07E0)});
  ToolResult r = RunTool({"-e", "dup"}, dir.Path());
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(dir.Read("texture.tga"), SolidTga(0xF800));
  r = RunTool({"-a"}, dir.Path());
  EXPECT_EQ(r.Out, Lines({Progress(1, 2, 0), Progress(2, 2, 100)}));
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(dir.Read("dup.tga"), SolidTga(0x07E0));
}

// A failed export by name ends the run with status 1, without the batch, and leaves no file.
TEST(RunTest, FailingExportByNameWritesItsErrorToStandardOutput) {
  // clang-format off
  const struct {
    const char* label;
    bool WithData;
    std::vector<std::string> Args;
    std::string Message;
  } cases[] = {
      {"data file missing", false, {"-e", "a", "-a"},
       "Unable to open file \"texture.cache.data.rtc\""},
      {"texture without fragments", true, {"-e", "bare", "-a"}, "Texture has no fragments"},
      {"folder of -o missing", true, {"-e", "sub/x", "-o", "sub/x.tga"},
       "Unable to open file \"sub/x.tga\""},
      {"-o names a full device", true, {"-e", "a", "-o", "/dev/full"}, "Stream write error"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Most rows add -a, so a batch that ran after the failure would show as extra progress lines.
    // The row with sub/x.tga shows that a folder missing from an -o path is not created, whereas
    // the batch does make folders for names in the catalogue. A texture without fragments is an
    // error here but is passed over in the batch.
    SCOPED_TRACE(c.label);
    TempDir dir;
    const testing_support::TCacheFiles files =
        BuildCache({Solid("a"), Bare("bare"), Solid("sub/x")});
    dir.Write(CatalogueName, files.Catalogue);
    if (c.WithData) dir.Write(DataName, files.Data);
    // Taken after the cache is written, so the comparison at the end detects partial or temporary
    // files in the row without a data file as well.
    const std::string before = dir.Listing();
    const ToolResult r = RunTool(c.Args, dir.Path());
    EXPECT_EQ(r.Out, Lines({"Error while exporting: " + c.Message}));
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(dir.Listing(), before);
  }
}

// -o /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N as typed, or a link at the -o path
// whose text is one of them, write into that descriptor itself when it is open for writing: into
// a pipe or socket, or at the offset of the file the shell opened (its end, for ">>"). A closed or
// read-only descriptor is an open error. Links stay links.
TEST(RunTest, ExportByNameToANameOfAnOpenDescriptorWritesIntoIt) {
  const std::string image = SolidTga(0xF800);
  const std::string error = "Error while exporting: Unable to open file ";
  // clang-format off
  const struct {
    const char* label;
    std::string Output;
    std::vector<testing_support::TOpenedFile> Opened;  // "log" (holding "old ") at a number
    TSink Out;
    int Status;
    std::string Out_, Err, Log;  // what the streams and "log" hold afterwards
  } cases[] = {
      {"/dev/stdout into a pipe", "/dev/stdout", {}, TSink::Pipe, 0, image, "", "old "},
      {"/dev/stdout into a socket", "/dev/stdout", {}, TSink::Socket, 0, image, "", "old "},
      {"/dev/stderr", "/dev/stderr", {}, TSink::Pipe, 0, "", image, "old "},
      {"/dev/fd/7 appending", "/dev/fd/7", {{7, "log", O_WRONLY | O_APPEND}}, TSink::Pipe, 0,
       "", "", "old " + image},
      {"/proc/self/fd/7 at its offset", "/proc/self/fd/7", {{7, "log", O_WRONLY}}, TSink::Pipe,
       0, "", "", image},
      {"a link to /dev/fd/7", "fd7.tga", {{7, "log", O_WRONLY | O_APPEND}}, TSink::Pipe, 0, "",
       "", "old " + image},
      {"a link to /proc/self/fd/1", "stdout.tga", {}, TSink::Pipe, 0, image, "", "old "},
      {"/dev/fd/7 read-only", "/dev/fd/7", {{7, "log", O_RDONLY}}, TSink::Pipe, 1,
       Lines({error + "\"/dev/fd/7\""}), "", "old "},
      {"a link to /proc/self/fd/0, on a file read-only", "stdin.tga", {{0, "log", O_RDONLY}},
       TSink::Pipe, 1, Lines({error + "\"stdin.tga\""}), "", "old "},
      {"/dev/fd/9 closed", "/dev/fd/9", {}, TSink::Pipe, 1, Lines({error + "\"/dev/fd/9\""}),
       "", "old "},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    WriteCache(dir.Path(), {Solid("red", 0xF800)});
    dir.Write("log", "old ");
    // The links are made for each row, used or not, so that one expected listing fits them all.
    ASSERT_EQ(::symlink("/dev/fd/7", (dir / "fd7.tga").c_str()), 0);
    ASSERT_EQ(::symlink("/proc/self/fd/1", (dir / "stdout.tga").c_str()), 0);
    ASSERT_EQ(::symlink("/proc/self/fd/0", (dir / "stdin.tga").c_str()), 0);
    RunOptions options;
    options.Out = c.Out;
    // Copied by value because the table is const and names "log" relative to a folder that exists
    // only inside this loop; the path is completed here. Opened without O_APPEND, the descriptor
    // stands at offset 0, so the 82 bytes of the image cover the four of "old ". With O_APPEND
    // they follow it.
    for (testing_support::TOpenedFile file : c.Opened) {
      file.Path = dir / file.Path;
      options.Opened.push_back(file);
    }
    const ToolResult r = RunTool({"-e", "red", "-o", c.Output}, dir.Path(), options);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Out, c.Out_);
    EXPECT_EQ(r.Err, c.Err);
    EXPECT_EQ(dir.Read("log"), c.Log);
    EXPECT_EQ(dir.Listing(),
              "fd7.tga log stdin.tga stdout.tga texture.cache.data.rtc texture.cache.hdr.rtc");
    // lstat looks at the link itself; stat would follow it and could not tell a kept link from a
    // file that replaced it.
    for (const char* link : {"fd7.tga", "stdout.tga", "stdin.tga"}) {
      struct stat st;
      ASSERT_EQ(::lstat((dir / link).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
  }
}

// With standard output closed the tool holds /dev/null there, read-only: -o /dev/stdout is
// refused, and the image goes nowhere. The error line cannot be written either, which ends the
// run with 217.
TEST(RunTest, ExportByNameToStandardOutputClosedFails) {
  TempDir dir;
  WriteCache(dir.Path(), {Solid("red", 0xF800)});
  RunOptions closed;
  closed.Out = TSink::Closed;
  const ToolResult r = RunTool({"-e", "red", "-o", "/dev/stdout"}, dir.Path(), closed);
  EXPECT_EQ(r.Status, 217);
  // The report of the unhandled error is not moved to standard error when standard output cannot
  // take it.
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Signal, 0);
  EXPECT_EQ(dir.Listing(), "texture.cache.data.rtc texture.cache.hdr.rtc");
}

// Any other link is replaced, whatever it leads to through /proc: the file it reaches keeps its
// bytes, and so does a descriptor reached by a link to a link.
TEST(RunTest, ExportByNameReplacesALinkThatOnlyLooksLikeADescriptorName) {
  TempDir dir;
  WriteCache(dir.Path(), {Solid("red", 0xF800)});
  // Each target resembles a descriptor name without being one. The first three reach old.tga
  // through /proc, as /dev/fd leads to /proc/self/fd, whose parent also holds cwd. "fd7.tga" is a
  // link whose own text is a descriptor name, one link further away, and "/dev/fd/07" differs from
  // the real name by a leading zero.
  const std::vector<std::string> targets = {"/proc/self/cwd/old.tga",
                                            "/proc/self/root" + dir.Path() + "/old.tga",
                                            "/dev/fd/../cwd/old.tga", "fd7.tga", "/dev/fd/07"};
  ASSERT_EQ(::symlink("/dev/fd/7", (dir / "fd7.tga").c_str()), 0);
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    // Restored in each round, because the export turns link.tga into a regular file and the next
    // target needs a fresh link.
    dir.Write("old.tga", "old content");
    dir.Write("log", "old ");
    ::unlink((dir / "link.tga").c_str());
    ASSERT_EQ(::symlink(target.c_str(), (dir / "link.tga").c_str()), 0);
    RunOptions options;
    // Descriptor 7 is open for appending, so a tool that followed "fd7.tga" to it would leave the
    // image in the log.
    options.Opened.push_back({7, dir / "log", O_WRONLY | O_APPEND});
    const ToolResult r = RunTool({"-e", "red", "-o", "link.tga"}, dir.Path(), options);
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(dir.Read("old.tga"), "old content");
    EXPECT_EQ(dir.Read("log"), "old ");
    struct stat st;
    ASSERT_EQ(::lstat((dir / "link.tga").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(dir.Read("link.tga"), SolidTga(0xF800));
  }
}

TEST(RunTest, FullDiskDuringExportByNameKeepsTheOldFile) {
  TempDir dir;
  WriteCache(dir.Path(), {Solid("a")});
  dir.Write("out.tga", "old content");
  RunOptions streams;
  streams.LimitResource = RLIMIT_FSIZE;
  // The limit lets the 18-byte header and part of the pixels through, so the write breaks off in
  // the middle of the image.
  streams.Limit = 40;  // less than the 82-byte image
  const ToolResult r = RunTool({"-e", "a", "-o", "out.tga"}, dir.Path(), streams);
  if (r.Status == testing_support::CannotLimit) GTEST_SKIP() << "this machine refuses RLIMIT_FSIZE";
  EXPECT_EQ(r.Signal, 0) << "SIGXFSZ must not end the tool";
  EXPECT_EQ(r.Out, Lines({"Error while exporting: Stream write error"}));
  EXPECT_EQ(r.Status, 1);
  // The new image must not go straight over out.tga: truncating it before writing would already
  // have lost the old content. The listing then shows that no partial file stays behind under
  // another name.
  EXPECT_EQ(dir.Read("out.tga"), "old content");
  EXPECT_EQ(dir.Listing(), "out.tga texture.cache.data.rtc texture.cache.hdr.rtc");
}

// Percentages follow i * 100 / (count - 1) with the fraction cut off, so four textures give 0, 33,
// 66 and 100. A single texture has no such divisor and goes to 100 at once.
TEST(RunTest, BatchWritesOneProgressLinePerTexture) {
  const struct {
    int Count;
    std::vector<int> Percents;
  } cases[] = {{1, {100}}, {2, {0, 100}}, {3, {0, 50, 100}}, {4, {0, 33, 66, 100}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Count);
    TempDir dir;
    std::vector<TFixtureTexture> entries;
    std::vector<std::string> want;
    for (int i = 0; i < c.Count; ++i) {
      // Steps of 0x0800 raise the red channel by one, so the red bytes are 8, 16, 24 and 32.
      // Differing colours reveal an image written under the wrong name.
      entries.push_back(
          Solid("t" + std::to_string(i), static_cast<std::uint16_t>(0x0800 * (i + 1))));
      want.push_back(Progress(i + 1, c.Count, c.Percents[i]));
    }
    WriteCache(dir.Path(), entries);
    const ToolResult r = RunTool({"-a"}, dir.Path());
    EXPECT_EQ(r.Out, Lines(want));
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Status, 0);
    for (int i = 0; i < c.Count; ++i) {
      EXPECT_EQ(dir.Read(entries[i].Name + ".tga"),
                SolidTga(static_cast<std::uint16_t>(0x0800 * (i + 1))));
    }
  }
}

// The spoiled texture stands in the middle to show that work goes on after an error. It keeps its
// place in the progress count, adds one line on standard error, leaves no bad.tga and sets the
// status to 1.
TEST(RunTest, FailingTextureInTheBatchIsReportedAndTheRestExported) {
  TempDir dir;
  WriteCache(dir.Path(), {Solid("one", 0xF800), Spoiled(Solid("bad"), TPayloadFault::WrongHeader),
                          Solid("three", 0x07E0)});
  const std::string error = "Error while exporting(bad): Wrong header: DA78";
  const ToolResult r = RunTool({"-a"}, dir.Path());
  EXPECT_EQ(r.Out, Lines({Progress(1, 3, 0), Progress(2, 3, 50), Progress(3, 3, 100)}));
  EXPECT_EQ(r.Err, Lines({error}));
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(dir.Read("one.tga"), SolidTga(0xF800));
  EXPECT_EQ(dir.Read("three.tga"), SolidTga(0x07E0));
  EXPECT_EQ(dir.Listing(), "one.tga texture.cache.data.rtc texture.cache.hdr.rtc three.tga");

  // On one pipe the error line sits after its own progress line and before the next.
  RunOptions merged;
  // Two separate pipes lose the order between the streams, so only a shared one can show where the
  // error line falls.
  merged.Err = TSink::IntoOut;
  const ToolResult both = RunTool({"-a"}, dir.Path(), merged);
  EXPECT_EQ(both.Out, Lines({Progress(1, 3, 0), Progress(2, 3, 50), error, Progress(3, 3, 100)}));
  EXPECT_EQ(both.Status, 1);
}

// A texture without fragments counts in the progress, hence three lines, but it gives neither a
// file nor an error, and the status stays 0. The listing also shows that custom.tga is not
// created, as the batch names files after their textures.
TEST(RunTest, BatchPassesOverTexturesWithoutFragmentsAndIgnoresOutputOption) {
  TempDir dir;
  WriteCache(dir.Path(), {Solid("a", 0xF800), Bare("bare"), Solid("b", 0x07E0)});
  const ToolResult r = RunTool({"-a", "-o", "custom.tga"}, dir.Path());
  EXPECT_EQ(r.Out, Lines({Progress(1, 3, 0), Progress(2, 3, 50), Progress(3, 3, 100)}));
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(dir.Read("a.tga"), SolidTga(0xF800));
  EXPECT_EQ(dir.Read("b.tga"), SolidTga(0x07E0));
  EXPECT_EQ(dir.Listing(), "a.tga b.tga texture.cache.data.rtc texture.cache.hdr.rtc");
}

TEST(RunTest, BatchExportsAnEmptyNameToDotTga) {
  TempDir dir;
  WriteCache(dir.Path(), {Solid("", 0x001F)});
  const ToolResult r = RunTool({"-a"}, dir.Path());
  EXPECT_EQ(r.Out, Lines({Progress(1, 1, 100)}));
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(dir.Read(".tga"), SolidTga(0x001F));
}

// Catalogue names become paths: they may reach into folders below the batch's folder (made as
// needed), the current directory or --dir, but never outside it, not even into a folder beside
// --dir in the current directory; the same whether the kernel resolves them with openat2 or
// refuses that call (a seccomp policy's EPERM, an old kernel's ENOSYS) and the walk does it.
TEST(RunTest, BatchKeepsCatalogueNamesInsideItsFolder) {
  for (const bool underDir : {false, true}) {
    for (const char* openat2 : {"", "EPERM", "ENOSYS"}) {
      SCOPED_TRACE(std::string(underDir ? "--dir" : "current directory") + ", openat2 " +
                   (*openat2 ? openat2 : "available"));
      TempDir base;
      const std::string folder = base / "batch";
      ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
      TempDir outside;
      const std::string outsideName = outside.Path().substr(outside.Path().rfind('/') + 1);
      ASSERT_EQ(::symlink(outside.Path().c_str(), (folder + "/link").c_str()), 0);
      ASSERT_EQ(::mkdir((base / "sibling").c_str(), 0777), 0);
      ASSERT_EQ(::symlink("../sibling", (folder + "/beside").c_str()), 0);
      ASSERT_EQ(::mkdir((folder + "/real").c_str(), 0777), 0);
      ASSERT_EQ(::symlink("real", (folder + "/inner").c_str()), 0);
      // Leaves the batch's folder by one step more than the folder is deep.
      const std::string climb = underDir ? "../../" : "../";
      // Five ways out of the folder: an absolute path, steps upwards, a NUL that would cut the
      // name short in a C call, a link to a foreign folder and a link to a neighbouring one. The
      // NUL must also survive into the error line, which is compared with the full name.
      const std::vector<std::string> refused = {outside / "abs", climb + outsideName + "/up",
                                                std::string("x\0y", 3), "link/x", "beside/x"};
      std::vector<TFixtureTexture> entries;
      for (const std::string& name : refused) entries.push_back(Solid(name));
      // The accepted names come last, so they also show that five refusals do not stop the batch.
      // "sub/deep" has to be created, and "inner" is a link that stays inside the folder, so it is
      // followed and its image lands in real/in.tga.
      entries.push_back(Solid("sub/deep/ok", 0x07E0));
      entries.push_back(Solid("inner/in", 0xF800));
      entries.push_back(Solid("fine", 0x001F));
      WriteCache(base.Path(), entries);

      RunOptions options;
      if (*openat2) options.Launcher = testing_support::NoOpenat2Launcher(openat2);
      const std::vector<std::string> args =
          underDir
              ? std::vector<std::string>{"-h", base / CatalogueName, "-d", base / DataName,
                                         "-a", "--dir=" + folder}
              : std::vector<std::string>{"-h", base / CatalogueName, "-d", base / DataName, "-a"};
      // Without --dir the batch's folder is the current directory. With it the tool runs one level
      // higher, so a name resolved against the wrong one of the two would appear in the listing of
      // base.
      const ToolResult r = RunTool(args, underDir ? base.Path() : folder, options);
      std::vector<std::string> progress;
      // Five refused and three accepted names make 8 textures, so the percentages are 0, 14, 28,
      // 42, 57, 71, 85 and 100.
      for (int i = 0; i < 8; ++i) progress.push_back(Progress(i + 1, 8, i * 100 / 7));
      EXPECT_EQ(r.Out, Lines(progress));
      std::vector<std::string> errors;
      for (const std::string& name : refused) {
        errors.push_back("Error while exporting(" + name + "): Unable to open file \"" + name +
                         ".tga\"");
      }
      EXPECT_EQ(r.Err, Lines(errors));
      EXPECT_EQ(r.Status, 1);
      // Escapes would land in different places, so several are checked: the absolute name and
      // "link/x" lead to the outside folder, "beside/x" to the sibling, and a single step up to
      // base itself.
      EXPECT_EQ(outside.Listing(), "");
      EXPECT_EQ(testing_support::Tree(base / "sibling"), "");
      EXPECT_EQ(base.Listing(), "batch sibling texture.cache.data.rtc texture.cache.hdr.rtc");
      EXPECT_EQ(testing_support::ReadFileBytes(folder + "/sub/deep/ok.tga"), SolidTga(0x07E0));
      EXPECT_EQ(testing_support::ReadFileBytes(folder + "/real/in.tga"), SolidTga(0xF800));
      EXPECT_EQ(testing_support::ReadFileBytes(folder + "/fine.tga"), SolidTga(0x001F));
    }
  }
}

// A console line that cannot be written ends the run like any unhandled error: status 217. The
// files of the run must hold only their own bytes, never console lines.
TEST(RunTest, ConsoleThatCannotBeWrittenEndsTheRunWith217) {
  // clang-format off
  const struct {
    const char* label;
    TSink Out, Err;
    std::vector<std::string> Args;
    int Status;
    std::string Listing;  // besides the catalogue and the data file
  } cases[] = {
      {"-l, standard output full", TSink::DevFull, TSink::Pipe, {"-l"}, 217, ""},
      {"-l, standard output closed", TSink::Closed, TSink::Pipe, {"-l"}, 217, ""},
      {"-a, standard output closed", TSink::Closed, TSink::Pipe, {"-a"}, 217, ""},
      {"-e not found, standard output full", TSink::DevFull, TSink::Pipe, {"-e", "x"}, 217, ""},
      {"-a, standard error closed at the failing texture", TSink::Pipe, TSink::Closed, {"-a"},
       217, "one.tga "},
      {"-e that writes no line, standard output closed", TSink::Closed, TSink::Pipe,
       {"-e", "one", "-o", "one.tga"}, 0, "one.tga "},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // With "bad" in the middle, the first write to standard error comes after one.tga is finished
    // and before "three" is reported. In the row with standard output closed, the first progress
    // line already fails, so not even one.tga exists.
    WriteCache(dir.Path(),
               {Solid("one", 0xF800), Spoiled(Solid("bad", 0), TPayloadFault::WrongHeader),
                Solid("three", 0x07E0)});
    const std::string catalogue = dir.Read(CatalogueName);
    const std::string data = dir.Read(DataName);
    RunOptions streams;
    streams.Out = c.Out;
    streams.Err = c.Err;
    const ToolResult r = RunTool(c.Args, dir.Path(), streams);
    EXPECT_EQ(r.Signal, 0);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(dir.Listing(), c.Listing + "texture.cache.data.rtc texture.cache.hdr.rtc");
    // A closed stream frees its descriptor number, and the next file opened would receive it.
    // Console lines could then end up in the catalogue, the data file or an image, which these
    // comparisons rule out.
    EXPECT_EQ(dir.Read(CatalogueName), catalogue);
    EXPECT_EQ(dir.Read(DataName), data);
    if (dir.Exists("one.tga")) {
      EXPECT_EQ(dir.Read("one.tga"), SolidTga(0xF800));
    }
    if (c.Err == TSink::Closed) {
      // Standard output still works in this row, so it holds the progress up to the failing
      // texture and then the report, whose error comes from the attempt to write the line to
      // standard error.
      EXPECT_EQ(r.Out.substr(0, r.Out.find("An unhandled")),
                Lines({Progress(1, 3, 0), Progress(2, 3, 50)}));
      ExpectUncaughtReport(r.Out.substr(r.Out.find("An unhandled")),
                           "EInOutError: Bad file descriptor");
    }
  }
}

TEST(RunTest, ListIntoAPipeClosedEarlyEndsWith217NotBySigpipe) {
  TempDir dir;
  // Far more than a pipe holds, so the tool is still writing when the reader leaves.
  std::vector<TFixtureTexture> entries;
  // A line takes at least 69 bytes, so the list exceeds 276,000 bytes, against the 64 KiB that a
  // Linux pipe holds by default.
  for (int i = 0; i < 4000; ++i) {
    entries.push_back(
        Listed("a texture name of some length, number " + std::to_string(i), FormatDXT1, 0, 0, {}));
  }
  testing_support::WriteFile(dir / CatalogueName, BuildCache(entries).Catalogue);
  RunOptions streams;
  // The reader leaves after the first name and the ", " behind it, in the middle of a line, and
  // the captured output must be exactly that much.
  streams.CloseOutAfter = entries[0].Name.size() + 2;
  const ToolResult r = RunTool({"-l"}, dir.Path(), streams);
  // By default SIGPIPE would kill the tool. No signal together with 217 means that the failed
  // write came back as an ordinary error.
  EXPECT_EQ(r.Signal, 0);
  EXPECT_EQ(r.Status, 217);
  EXPECT_EQ(r.Out, entries[0].Name + ", ");
}

}  // namespace

// A value of MORVEXTEXTURE_THREADS the batch cannot take is a usage error before anything is done;
// a good one lets the run go on.
TEST(RunTest, ThreadsVariableOutsideItsRangeIsAUsageError) {
  // 24 and 25 stand on both sides of the upper bound, and " 3" must be refused although common
  // number parsers skip leading blanks. The run only lists, so a refusal shows that the value is
  // checked even when no batch is asked for.
  const struct {
    const char* value;
    bool refused;
  } cases[] = {{"-1", true}, {"abc", true}, {"25", true},
               {" 3", true}, {"0", false},  {"24", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    testing_support::WriteFile(
        dir / CatalogueName, BuildCache({Listed("a", FormatDXT1, 4, 4, {{1, 0, 0, 8}})}).Catalogue);
    RunOptions options;
    options.Env = {{"MORVEXTEXTURE_THREADS", c.value}};
    const ToolResult r = RunTool({"-l"}, dir.Path(), options);
    // The usage error goes to standard output, headed by the tool's path, and replaces the list
    // line entirely.
    EXPECT_EQ(r.Out, c.refused ? testing_support::ToolPath() +
                                     ": MORVEXTEXTURE_THREADS must be a number from 0 to 24\r\n"
                               : "a, 4, 4 - 00000205 - 00000008\r\n");
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Status, c.refused ? 2 : 0);
  }
}
