#include "output/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace
