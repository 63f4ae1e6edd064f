// The export of all textures under the limits of a cramped or hostile machine: a disk that fills,
// descriptors left open by the parent, an address-space limit, a default ACL, a FIFO at a target,
// names made to drive a terminal, very long names. Many threads must end exactly as one does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/batch_scene.h"
#include "support/bytes.h"
#include "support/private_tmpfs.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

using testing_support::RunOptions;
using testing_support::RunTool;
using testing_support::TempDir;
using testing_support::TFixtureTexture;
using testing_support::ToolResult;
using testing_support::WithoutMinutes;

// -a of the cache in `cache` (absolute paths), run in `cwd`.
std::vector<std::string> BatchArgs(const TempDir& cache) {
  return {"-h", cache / "texture.cache.hdr.rtc", "-d", cache / "texture.cache.data.rtc", "-a"};
}

RunOptions Workers(const char* count, RunOptions options = {}) {
  options.Env.emplace_back("MORVEXTEXTURE_THREADS", count);
  return options;
}

// What a run leaves that a user can see: status, console lines, and the tree of `folder`.
std::string Outcome(const ToolResult& r, const std::string& folder) {
  return "status " + std::to_string(r.Status) + " signal " + std::to_string(r.Signal) + "\n" +
         WithoutMinutes(r.Out) + r.Err + testing_support::Tree(folder);
}

TEST(ReliabilityTest, AFillingDiskEndsAsOnOneThread) {
  if (!testing_support::TPrivateTmpfs::Available()) GTEST_SKIP() << "no private tmpfs here";
  // Six pictures of 1 MiB: over their old files in 7,680 KiB, and into an empty 2,200 KiB.
  TempDir cache;
  testing_support::WriteCache(cache.Path(), testing_support::SolidBatch(6, 512, "t"));
  const struct {
    const char* label;
    std::size_t Kib;
    bool OldFiles;
  } cases[] = {{"over old files", 7680, true}, {"into an empty folder", 2200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string expected;
    for (const char* workers : {"0", "3", "8"}) {
      SCOPED_TRACE(std::string("workers ") + workers);
      TempDir place;
      const std::string out = place / "out";
      testing_support::TPrivateTmpfs disk(out, c.Kib);
      if (c.OldFiles) {
        for (int k = 0; k < 6; ++k) {
          testing_support::WriteFile(out + "/t" + std::to_string(k) + ".tga",
                                     std::string(18 + 512 * 512 * 4, 'o'));
        }
      }
      const std::string outcome = Outcome(RunTool(BatchArgs(cache), out, Workers(workers)), out);
      if (expected.empty()) expected = outcome;
      EXPECT_EQ(outcome, expected);
      EXPECT_EQ(outcome.find(".morvextexture-"), std::string::npos);
    }
  }
}

// What became of each texture of a batch: "file" when its file holds the complete image, else
// its error message; "?" for a file that is not the image, or a texture neither written nor
// reported.
std::vector<std::string> Fates(const ToolResult& r, const std::string& folder,
                               const std::vector<std::string>& complete) {
  std::vector<std::string> fates;
  std::size_t from = 0;
  for (std::size_t k = 0; k < complete.size(); ++k) {
    const std::string name = "t" + std::to_string(k);
    const std::string line = "Error while exporting(" + name + "): ";
    const std::string bytes = testing_support::ReadFileBytes(folder + "/" + name + ".tga");
    if (r.Err.compare(from, line.size(), line) == 0) {
      const std::size_t end = r.Err.find("\r\n", from);
      fates.push_back(bytes.empty() ? r.Err.substr(from + line.size(), end - from - line.size())
                                    : "?");
      from = end + 2;
    } else {
      fates.push_back(bytes == complete[k] ? "file" : "?");
    }
  }
  EXPECT_EQ(from, r.Err.size()) << "error lines out of order:\n" << r.Err;
  return fates;
}

// The same on ext4 with blocks of 1 KiB and 4 KiB, whose extents take blocks of their own: 48
// pictures of six sizes into an empty 8 MiB disk that holds fewer than half of them, each run on
// a fresh file system, several runs on many threads for the timing to vary. Up to the first
// texture that finds the disk full, and for it, many threads end as one does; after it, which of
// the later textures still fit may differ (README: "The batch on many cores"). Every file is
// complete, and no temporary file stays.
TEST(ReliabilityTest, AFillingExt4DiskEndsAsOnOneThreadUpToTheFirstShortage) {
  if (!testing_support::TPrivateExt4::Available()) GTEST_SKIP() << "needs a loop device";
  const std::pair<std::uint16_t, std::uint16_t> sizes[] = {{256, 256}, {512, 128}, {64, 64},
                                                           {128, 128}, {16, 16},   {1024, 256}};
  std::vector<TFixtureTexture> entries;
  for (int k = 0; k < 48; ++k) {
    entries.push_back(testing_support::Solid("t" + std::to_string(k),
                                             static_cast<std::uint16_t>(0x8000 + k),
                                             sizes[k % 6].first, sizes[k % 6].second));
  }
  TempDir cache;
  testing_support::WriteCache(cache.Path(), entries);
  std::vector<std::string> complete;
  {
    TempDir roomy;
    ASSERT_EQ(RunTool(BatchArgs(cache), roomy.Path(), Workers("0")).Status, 0);
    for (int k = 0; k < 48; ++k) complete.push_back(roomy.Read("t" + std::to_string(k) + ".tga"));
  }
  for (const std::size_t blockBytes : {1024, 4096}) {
    SCOPED_TRACE("blocks of " + std::to_string(blockBytes) + " bytes");
    const auto run = [&](const char* workers, std::vector<std::string>& fates) {
      TempDir place;
      const std::string out = place / "out";
      const testing_support::TPrivateExt4 disk(out, 8192, blockBytes);
      const ToolResult r = RunTool(BatchArgs(cache), out, Workers(workers));
      fates = Fates(r, out, complete);
      EXPECT_EQ(testing_support::Tree(out).find(".morvextexture-"), std::string::npos);
      return "status " + std::to_string(r.Status) + "\n" + WithoutMinutes(r.Out);
    };
    std::vector<std::string> one;
    const std::string ended = run("0", one);
    const std::size_t firstShort =
        std::find(one.begin(), one.end(), "Stream write error") - one.begin();
    ASSERT_LT(firstShort, one.size()) << "the disk did not fill";
    std::vector<std::string> again;
    EXPECT_EQ(run("0", again), ended);
    EXPECT_EQ(again, one) << "one thread differs from itself";
    int differing = 0;
    for (int trial = 0; trial < 8; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial) + " on 14 workers");
      std::vector<std::string> many;
      EXPECT_EQ(run("14", many), ended);
      EXPECT_EQ(std::vector<std::string>(many.begin(), many.begin() + firstShort + 1),
                std::vector<std::string>(one.begin(), one.begin() + firstShort + 1));
      EXPECT_EQ(std::count(many.begin(), many.end(), "?"), 0);
      int fatesDiffering = 0;
      for (std::size_t k = 0; k < one.size(); ++k) fatesDiffering += many[k] != one[k];
      // Files written side by side, each reserved whole, fragment little: at most two textures
      // fare otherwise here (in 116 trials of this case; before the reservation, two to five in
      // most).
      EXPECT_LE(fatesDiffering, 2);
      if (fatesDiffering > 0) ++differing;
    }
    // Measured, not required: 8 of 8 trials differed before each file's space was reserved
    // whole, about 1 in 6 since.
    std::printf(
        "ext4, blocks of %zu bytes: %d of 8 trials on 14 workers differ after texture %zu\n",
        blockBytes, differing, firstShort);
  }
}

TEST(ReliabilityTest, DescriptorsLeftOpenByTheParentEndAsOnOneThread) {
  TempDir cache;
  std::vector<TFixtureTexture> entries = testing_support::SolidBatch(40, 256, "t");
  for (std::size_t k = 0; k < entries.size(); ++k) {
    entries[k].Name = "folder" + std::to_string(k % 7) + "/" + entries[k].Name;
  }
  testing_support::WriteCache(cache.Path(), entries);
  std::string expected;
  for (const char* workers : {"0", "4", "8"}) {
    SCOPED_TRACE(std::string("workers ") + workers);
    TempDir out;
    RunOptions options = Workers(workers);
    options.Cores = 4;  // so that a tool that counts its cores starts as many workers
    options.InheritedUpTo = 90;
    options.LimitResource = RLIMIT_NOFILE;
    options.Limit = 100;
    const std::string outcome = Outcome(RunTool(BatchArgs(cache), out.Path(), options), out.Path());
    if (expected.empty()) expected = outcome;
    EXPECT_EQ(outcome, expected);
    EXPECT_NE(outcome.find("status 0"), std::string::npos);
  }
}

TEST(ReliabilityTest, AnAddressSpaceLimitEndsAsOnOneThread) {
#ifdef MORVEX_UNDER_SANITIZER
  GTEST_SKIP() << "a sanitizer reserves more address space than these limits allow";
#else
  // Twelve 1024 x 1024 DXT5 pictures and one 4096 x 4096 DXT1 among them.
  std::vector<TFixtureTexture> entries;
  for (int k = 0; k < 12; ++k) {
    TFixtureTexture e;
    e.Name = "t" + std::to_string(k);
    e.Format = testing_support::FormatDXT5;
    e.Width = e.Height = 1024;
    e.Blocks = std::string(256 * 256 * 16, static_cast<char>(k));
    entries.push_back(e);
    if (k == 5) {
      TFixtureTexture huge = testing_support::SolidBatch(1, 4096, "huge")[0];
      huge.Name = "huge";
      entries.push_back(huge);
    }
  }
  TempDir cache;
  testing_support::WriteCache(cache.Path(), entries);
  for (const rlim_t mib : {96, 200, 250}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    std::string expected;
    for (const char* workers : {"0", "8"}) {
      SCOPED_TRACE(std::string("workers ") + workers);
      TempDir out;
      RunOptions options = Workers(workers);
      options.LimitResource = RLIMIT_AS;
      options.Limit = mib << 20;
      const ToolResult r = RunTool(BatchArgs(cache), out.Path(), options);
      if (r.Status == testing_support::CannotLimit) GTEST_SKIP() << "RLIMIT_AS refused";
      const std::string outcome = Outcome(r, out.Path());
      if (expected.empty()) expected = outcome;
      EXPECT_EQ(outcome, expected);
    }
  }
#endif
}

TEST(ReliabilityTest, AReplacedFileKeepsItsBitsBesideADefaultAcl) {
  if (std::system("command -v setfacl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setfacl";
  TempDir cache;
  std::vector<TFixtureTexture> entries = testing_support::SolidBatch(3, 256, "t");
  entries[0].Name = "aclsub/d";
  entries[1].Name = "plain/e";
  entries[2].Name = "aclsub/new";
  testing_support::WriteCache(cache.Path(), entries);
  for (const char* workers : {"0", "4"}) {
    SCOPED_TRACE(std::string("workers ") + workers);
    TempDir out;
    for (const char* folder : {"aclsub", "plain"}) {
      ASSERT_EQ(::mkdir((out / folder).c_str(), 0755), 0);
    }
    const std::string acl = "setfacl -d -m u::rw,g::rw,o::rw '" + (out / "aclsub") + "'";
    if (std::system(acl.c_str()) != 0) GTEST_SKIP() << "this file system takes no ACL";
    out.Write("aclsub/d.tga", "old");
    out.Write("plain/e.tga", "old");
    ASSERT_EQ(::chmod((out / "aclsub/d.tga").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((out / "plain/e.tga").c_str(), 0666), 0);
    const mode_t saved = ::umask(022);
    const ToolResult r = RunTool(BatchArgs(cache), out.Path(), Workers(workers));
    ::umask(saved);
    EXPECT_EQ(r.Status, 0) << r.Err;
    struct stat st;
    ASSERT_EQ(::stat((out / "aclsub/d.tga").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 18 + 256 * 256 * 4);
    ASSERT_EQ(::stat((out / "plain/e.tga").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    ASSERT_EQ(::stat((out / "aclsub/new.tga").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u) << "a new file takes what the default ACL gives";
  }
}

TEST(ReliabilityTest, AReplacedFileKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
  TempDir cache;
  testing_support::WriteCache(cache.Path(), testing_support::SolidBatch(2, 256, "t"));
  for (const char* workers : {"0", "4"}) {
    SCOPED_TRACE(std::string("workers ") + workers);
    TempDir out;
    out.Write("t0.tga", "old");
    ASSERT_EQ(::chown((out / "t0.tga").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod((out / "t0.tga").c_str(), 02640), 0);
    EXPECT_EQ(RunTool(BatchArgs(cache), out.Path(), Workers(workers)).Status, 0);
    struct stat st;
    ASSERT_EQ(::stat((out / "t0.tga").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 02640u);
    EXPECT_EQ(st.st_size, 18 + 256 * 256 * 4);
    ASSERT_EQ(::stat((out / "t1.tga").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "a new file is the process's own";
  }
}

TEST(ReliabilityTest, AFifoAtABatchTargetIsRefusedWithoutOpeningIt) {
  TempDir cache;
  std::vector<TFixtureTexture> entries = testing_support::SolidBatch(3, 256, "t");
  entries[1].Name = "fifo";
  testing_support::WriteCache(cache.Path(), entries);
  for (const char* workers : {"0", "4"}) {
    SCOPED_TRACE(std::string("workers ") + workers);
    TempDir out;
    ASSERT_EQ(::mkfifo((out / "fifo.tga").c_str(), 0644), 0);
    ToolResult r;
    testing_support::RunWithin(std::chrono::seconds(30), "a batch with a FIFO at a target", [&] {
      r = RunTool(BatchArgs(cache), out.Path(), Workers(workers));
    });
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "Error while exporting(fifo): Unable to open file \"fifo.tga\"\r\n");
    EXPECT_TRUE(out.Exists("t0.tga"));
    EXPECT_TRUE(out.Exists("t2.tga"));
    struct stat st;
    ASSERT_EQ(::lstat((out / "fifo.tga").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

TEST(ReliabilityTest, FoldersMadeForAFailedExportAreRemovedAgain) {
  TempDir cache;
  std::vector<TFixtureTexture> entries = testing_support::SolidBatch(3, 256, "t");
  entries[0].Name = "new/deeper/big";  // 256 KiB: more than the file-size limit
  entries[0].Width = entries[0].Height = 512;
  entries[0].Blocks = std::string(128 * 128 * 8, '\x11');
  entries[1].Name = "kept/small";
  entries[1].Width = entries[1].Height = 16;
  entries[1].Blocks = std::string(4 * 4 * 8, '\x22');
  entries[2].Name = "empty/also/big";
  entries[2].Width = entries[2].Height = 512;
  entries[2].Blocks = std::string(128 * 128 * 8, '\x33');
  // However deep the chain of new folders, all of it goes.
  std::string deep;
  for (int k = 1; k <= 20; ++k) deep += "d" + std::to_string(k) + "/";
  entries.push_back(entries[0]);
  entries[3].Name = deep + "big";
  testing_support::WriteCache(cache.Path(), entries);
  for (const char* workers : {"0", "4"}) {
    SCOPED_TRACE(std::string("workers ") + workers);
    TempDir out;
    ASSERT_EQ(::mkdir((out / "empty").c_str(), 0777), 0);
    RunOptions options = Workers(workers);
    options.LimitResource = RLIMIT_FSIZE;
    options.Limit = 64 << 10;
    const ToolResult r = RunTool(BatchArgs(cache), out.Path(), options);
    if (r.Status == testing_support::CannotLimit) GTEST_SKIP() << "RLIMIT_FSIZE refused";
    EXPECT_EQ(r.Err,
              "Error while exporting(new/deeper/big): Stream write error\r\n"
              "Error while exporting(empty/also/big): Stream write error\r\n"
              "Error while exporting(" +
                  deep + "big): Stream write error\r\n");
    EXPECT_EQ(out.Listing(), "empty kept") << "the folders made for it went again";
    EXPECT_EQ(testing_support::Tree(out / "empty"), "") << "one that was there stays";
  }
}

// Under a file-size limit every texture here fails. A worker's temporary file in a folder that an
// export in turn made must not keep that folder from being taken away again: whatever the timing,
// nothing stays, as on one thread. A bounded number of runs, for the timing to vary.
TEST(ReliabilityTest, NoFolderStaysWhenEveryExportFailsOnManyThreads) {
  TempDir cache;
  std::vector<TFixtureTexture> entries = testing_support::SolidBatch(30, 512, "t");
  for (TFixtureTexture& e : entries) e.Name = "f0/g/" + e.Name;
  testing_support::WriteCache(cache.Path(), entries);
  std::string errors;
  for (const TFixtureTexture& e : entries) {
    errors += "Error while exporting(" + e.Name + "): Stream write error\r\n";
  }
  int leftOver = 0;
  const bool sanitized = testing_support::UnderThreadSanitizer;
  for (int run = 0; run < (sanitized ? 8 : 40); ++run) {
    TempDir out;
    RunOptions options = Workers(sanitized ? "4" : "14");
    options.LimitResource = RLIMIT_FSIZE;
    options.Limit = 40000;  // below every picture's bytes
    const ToolResult r = RunTool(BatchArgs(cache), out.Path(), options);
    if (r.Status == testing_support::CannotLimit) GTEST_SKIP() << "RLIMIT_FSIZE refused";
    ASSERT_EQ(r.Status, 1);
    ASSERT_EQ(r.Err, errors);
    if (!out.Listing().empty()) {
      ++leftOver;
      ADD_FAILURE() << "run " << run << " left:\n" << testing_support::Tree(out.Path());
    }
  }
  EXPECT_EQ(leftOver, 0);
}

TEST(ReliabilityTest, NamesOnATerminalCannotDriveIt) {
  TempDir dir;
  std::vector<TFixtureTexture> entries = testing_support::SolidBatch(3, 4, "t");
  entries[0].Name = "\x1B]0;PWNED-TITLE\x07";
  entries[1].Name = "red\x1B[31m\r\nAn unhandled exception occurred at $0:";
  entries[2].Name = "caf\xC3\xA9 \xFF\\";
  for (TFixtureTexture& e : entries) e.Fault = testing_support::TPayloadFault::WrongHeader;
  testing_support::WriteCache(dir.Path(), entries);
  const std::string shown[] = {
      "\\x1B]0;PWNED-TITLE\\x07",
      "red\\x1B[31m\\x0D\\x0AAn unhandled exception occurred at $0:", "caf\xC3\xA9 \\xFF\\\\"};
  const auto listed = [&](const std::string names[3]) {
    std::string out;
    for (int k = 0; k < 3; ++k) out += names[k] + ", 4, 4 - 00000205 - 00000008\r\n";
    return out;
  };
  const auto failed = [&](const std::string names[3]) {
    std::string out;
    for (int k = 0; k < 3; ++k) {
      out += "Error while exporting(" + names[k] + "): Wrong header: DA78\r\n";
    }
    return out;
  };
  std::string raw[3];
  for (int k = 0; k < 3; ++k) raw[k] = entries[k].Name;

  RunOptions terminal;
  terminal.Out = testing_support::TSink::Terminal;
  terminal.Err = testing_support::TSink::Terminal;
  const ToolResult onTerminal = RunTool({"-l"}, dir.Path(), terminal);
  EXPECT_EQ(onTerminal.Out, listed(shown));
  const ToolResult batchOnTerminal = RunTool({"-a"}, dir.Path(), terminal);
  EXPECT_EQ(batchOnTerminal.Err, failed(shown));

  const ToolResult intoPipe = RunTool({"-l"}, dir.Path());
  EXPECT_EQ(intoPipe.Out, listed(raw)) << "into a pipe the bytes stay as the catalogue has them";
  const ToolResult batchIntoPipe = RunTool({"-a"}, dir.Path());
  EXPECT_EQ(batchIntoPipe.Err, failed(raw));
}

TEST(ReliabilityTest, ALongNameIsNotCopiedOnItsWayToTheConsole) {
#ifdef MORVEX_UNDER_SANITIZER
  GTEST_SKIP() << "a sanitizer reserves more address space than this limit allows";
#else
  // A 64 MiB name, listed and reported, under an address space that holds it about once more
  // besides the program itself.
  const std::string name(std::size_t{64} << 20, 'n');
  TempDir dir;
  const std::string entry =
      testing_support::Name(name) + testing_support::Le16(testing_support::FormatDXT1) +
      testing_support::Le16(4) + testing_support::Le16(4) + testing_support::Le32(1);
  dir.Write("listed.rtc",
            testing_support::Le32(1) + entry + testing_support::Byte(1) + std::string(12, '\0'));
  dir.Write("broken.rtc", testing_support::Le32(1) + entry + testing_support::Byte(0));
  RunOptions limited;
  limited.LimitResource = RLIMIT_AS;
  limited.Limit = (std::size_t{64} << 20) * 23 / 10 + (std::size_t{48} << 20);
  limited.Out = testing_support::TSink::Pipe;
  const ToolResult listed = RunTool({"-h", "listed.rtc", "-l"}, dir.Path(), limited);
  if (listed.Status == testing_support::CannotLimit) GTEST_SKIP() << "RLIMIT_AS refused";
  EXPECT_EQ(listed.Status, 0) << listed.Out.substr(0, 200);
  EXPECT_EQ(listed.Out.size(),
            name.size() + std::string(", 4, 4 - 00000205 - 00000000\r\n").size());
  const ToolResult broken = RunTool({"-h", "broken.rtc", "-l"}, dir.Path(), limited);
  EXPECT_EQ(broken.Status, 217);
  EXPECT_NE(broken.Out.find("Exception: Got type: 0 at pos"), std::string::npos);
#endif
}

}  // namespace
