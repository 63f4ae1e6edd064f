#include "output/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

bool SameFolder(int a, const std::string& b) {
  struct stat sa;
  struct stat sb;
  return ::fstat(a, &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// openat2 answers EAGAIN for a ".." step while anything on the machine renames; a path that stays
// inside must still resolve, every time. A bounded number of resolutions, however long they take.
TEST(OpenFolderBeneathTest, ResolvesThroughDotDotWhileAnUnrelatedFileIsRenamed) {
  if (output::ActiveResolver() != output::TResolver::Openat2)
    GTEST_SKIP() << "this kernel has no openat2";
  TempDir dir;
  const std::string work = dir / "work";
  for (const std::string& folder : {work, work + "/sub", work + "/real", dir / "elsewhere"}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0) << folder;
  }
  ASSERT_EQ(::symlink("../real", (work + "/sub/back").c_str()), 0);
  const std::string a = dir.Write("elsewhere/a", "x");
  const std::string b = dir / "elsewhere/b";
  base::TFile root(::open(work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.IsOpen());

  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    while (!stop.load()) {
      ::rename(a.c_str(), b.c_str());
      ::rename(b.c_str(), a.c_str());
    }
  });
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    const base::TFile folder = output::OpenFolderBeneath(root.Fd(), "sub/back", false);
    if (!folder.IsOpen() || !SameFolder(folder.Fd(), work + "/real")) ++refused;
  }
  stop.store(true);
  renamer.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(output::ActiveResolver(), output::TResolver::Openat2);
}

// The kernel answers EAGAIN only to a ".." step, so on a path without one openat2 is busy only
// when the test says so: busy twice, it is asked again and answers on its third call, without the
// walk; and it stays the resolver of later paths.
std::atomic<int> gOpenat2Calls{0};

TEST(OpenFolderBeneathTest, AsksABusyOpenat2AgainBeforeItWalks) {
  if (output::ActiveResolver() != output::TResolver::Openat2)
    GTEST_SKIP() << "this kernel has no openat2";
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0777), 0);
  ASSERT_EQ(::symlink("real", (dir / "inner").c_str()), 0);
  base::TFile root(::open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.IsOpen());
  gOpenat2Calls = 0;
  output::SetOpenat2Busy([] { return gOpenat2Calls++ < 2; });
  const base::TFile folder = output::OpenFolderBeneath(root.Fd(), "inner", false);
  output::SetOpenat2Busy(nullptr);
  EXPECT_TRUE(folder.IsOpen() && SameFolder(folder.Fd(), dir / "real"));
  EXPECT_EQ(gOpenat2Calls, 3);
  EXPECT_EQ(output::ActiveResolver(), output::TResolver::Openat2);
}

// Images are read beneath the import folder by the rules of the export's outputs, whichever way
// the folders on the way are resolved: a path or a symlink that leads out, or may, reads nothing;
// a symlink at the last step is followed only to a relative name without ".." steps; what is not
// a regular file is never opened.
class FileBeneathTest : public ::testing::TestWithParam<output::TResolver> {
 protected:
  void SetUp() override {
    output::ForceWalk(GetParam() == output::TResolver::Walk);
    if (output::ActiveResolver() != GetParam()) GTEST_SKIP() << "this kernel has no openat2";
  }
  void TearDown() override { output::ForceWalk(false); }
};

INSTANTIATE_TEST_SUITE_P(Resolvers, FileBeneathTest,
                         ::testing::Values(output::TResolver::Openat2, output::TResolver::Walk),
                         [](const ::testing::TestParamInfo<output::TResolver>& info) {
                           return info.param == output::TResolver::Walk ? "Walk" : "Openat2";
                         });

TEST_P(FileBeneathTest, ReadsOnlyRegularFilesThatStayInside) {
  using TKind = output::TFileBeneath::TKind;
  TempDir dir;
  const std::string work = dir / "work";
  for (const std::string& folder : {work, dir / "outside", work + "/sub", work + "/real",
                                    work + "/folder.png"}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0) << folder;
  }
  dir.Write("work/file.png", "file");
  dir.Write("work/sub/inside.png", "inside");
  dir.Write("work/real/x.png", "real");
  dir.Write("outside/x.png", "outside");
  ASSERT_EQ(::mkfifo((work + "/fifo.png").c_str(), 0644), 0);
  const std::pair<const char*, std::string> links[] = {
      {"inner", "real"},
      {"sub/back", "../real"},
      {"rel", "../outside"},
      {"abs", dir / "outside"},
      {"leaf.png", "real/x.png"},
      {"chain.png", "leaf.png"},
      {"leafup.png", "../outside/x.png"},
      {"leafdot.png", "sub/../file.png"},
      {"leafabs.png", work + "/file.png"},
      {"loop.png", "loop.png"},
      {"dangling.png", "nowhere.png"},
  };
  for (const auto& [name, target] : links) {
    ASSERT_EQ(::symlink(target.c_str(), (work + "/" + name).c_str()), 0) << name;
  }
  const base::TFile root(::open(work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const struct {
    std::string Path;
    TKind Kind;
    const char* Bytes;  // Regular: what is read
  } cases[] = {
      {"file.png", TKind::Regular, "file"},
      {"sub/inside.png", TKind::Regular, "inside"},
      {"inner/x.png", TKind::Regular, "real"},
      {"sub/back/x.png", TKind::Regular, "real"},
      {"leaf.png", TKind::Regular, "real"},
      {"chain.png", TKind::Regular, "real"},
      {"leafup.png", TKind::Missing, ""},
      {"leafdot.png", TKind::Missing, ""},
      {"leafabs.png", TKind::Missing, ""},
      {"rel/x.png", TKind::Missing, ""},
      {"abs/x.png", TKind::Missing, ""},
      {"../outside/x.png", TKind::Missing, ""},
      {"sub/../file.png", TKind::Missing, ""},
      {dir / "outside/x.png", TKind::Missing, ""},
      {std::string("file.png\0x", 10), TKind::Missing, ""},
      {"loop.png", TKind::Missing, ""},
      {"dangling.png", TKind::Missing, ""},
      {"missing.png", TKind::Missing, ""},
      {"sub/", TKind::Missing, ""},
      {"folder.png", TKind::Special, ""},
      {"fifo.png", TKind::Special, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const output::TFileBeneath found = output::OpenFileBeneath(root.Fd(), c.Path);
    EXPECT_EQ(static_cast<int>(found.Kind), static_cast<int>(c.Kind));
    EXPECT_EQ(found.File.IsOpen(), c.Kind == TKind::Regular);
    if (c.Kind != TKind::Regular) continue;
    char bytes[16] = {};
    EXPECT_EQ(::pread(found.File.Fd(), bytes, sizeof bytes, 0),
              static_cast<ssize_t>(std::strlen(c.Bytes)));
    EXPECT_STREQ(bytes, c.Bytes);
    EXPECT_EQ(found.Status.st_size, static_cast<off_t>(std::strlen(c.Bytes)));
  }
}

}  // namespace
