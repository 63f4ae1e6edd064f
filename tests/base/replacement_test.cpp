// The safe replacement of an output file, through its own seams: clean-up slots, the preparation
// ahead of a turn, and what a replaced file keeps.

#include "base/replacement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/interrupts.h"
#include "support/capture_error.h"
#include "support/private_tmpfs.h"
#include "support/temp_dir.h"

namespace {

using testing_support::CaptureError;
using testing_support::TempDir;

struct TFolder {
  TFolder() : Fd(::open(Dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  TempDir Dir;
  base::TFile Fd;
};

TEST(ReplacementTest, WithoutAFreeCleanupSlotNoTemporaryFileIsMade) {
  TFolder folder;
  std::vector<base::TCleanupSlot> taken;
  for (;;) {
    base::TCleanupSlot slot = base::TCleanupSlot::Claim();
    if (!slot.Held()) break;
    taken.push_back(std::move(slot));
  }
  ASSERT_EQ(taken.size(), base::CleanupSlotCount);

  const base::TPrepared ahead = base::TReplacement::Prepare("x.tga", nullptr, folder.Fd.Fd());
  EXPECT_FALSE(ahead.Output);
  EXPECT_EQ(ahead.Refusal, base::TRefusal::NoTemporary);
  const testing_support::RaisedError e = CaptureError([&] {
    base::TReplacement::Begin("x.tga", nullptr, base::TPathPolicy::Beneath, folder.Fd.Fd());
  });
  EXPECT_EQ(e.ClassName, "EFOpenError");
  EXPECT_EQ(folder.Dir.Listing(), "");

  taken.pop_back();
  base::TReplacement out =
      base::TReplacement::Begin("x.tga", nullptr, base::TPathPolicy::Beneath, folder.Fd.Fd());
  std::string bytes = "new";
  iovec part{bytes.data(), bytes.size()};
  out.File().WriteExactly(&part, 1);
  out.Commit();
  EXPECT_EQ(folder.Dir.Read("x.tga"), "new");
}

TEST(ReplacementTest, PreparationAheadGivesUpWhereTheTurnWouldChangeSomething) {
  TFolder folder;
  ASSERT_EQ(::mkfifo((folder.Dir / "fifo.tga").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((folder.Dir / "dir.tga").c_str(), 0777), 0);
  const struct {
    const char* label;
    std::string Path;
    base::TRefusal Refusal;
  } cases[] = {
      {"a folder to make", "new/x.tga", base::TRefusal::NoFolder},
      {"a FIFO at the path", "fifo.tga", base::TRefusal::Special},
      {"a directory at the path", "dir.tga", base::TRefusal::NotReplaceable},
      {"a .. step", "../x.tga", base::TRefusal::Unsafe},
      {"an absolute path", "/x.tga", base::TRefusal::Unsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const base::TPrepared prepared = base::TReplacement::Prepare(c.Path, nullptr, folder.Fd.Fd());
    EXPECT_FALSE(prepared.Output);
    EXPECT_EQ(prepared.Refusal, c.Refusal);
    EXPECT_EQ(folder.Dir.Listing(), "dir.tga fifo.tga");
  }
}

// The temporary file of a replacement takes its whole size before its first byte, so on a disk
// that cannot hold it nothing is written.
TEST(ReplacementTest, TheTemporaryFileReservesItsSpaceBeforeTheFirstByte) {
  if (!testing_support::TPrivateTmpfs::Available()) GTEST_SKIP() << "no private tmpfs here";
  TempDir place;
  const testing_support::TPrivateTmpfs disk(place / "disk", 256);
  base::TReplacement out =
      base::TReplacement::Begin(place / "disk/x.tga", nullptr, base::TPathPolicy::AsGiven);
  std::string bytes(1 << 20, '\xAB');
  iovec part{bytes.data(), bytes.size()};
  EXPECT_EQ(CaptureError([&] { out.File().WriteExactly(&part, 1); }).ClassName, "EWriteError");
  struct stat st;
  ASSERT_EQ(::fstat(out.File().Fd(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "bytes were written before the disk was found full";
}

void Replace(const std::string& path, base::TPathPolicy policy, int root, std::string bytes) {
  base::TReplacement out = base::TReplacement::Begin(path, nullptr, policy, root);
  iovec part{bytes.data(), bytes.size()};
  out.File().WriteExactly(&part, 1);
  out.Commit();
}

// A link that names an open descriptor (as /dev/stdout does) takes the bytes where that
// descriptor writes when the user named it: appended to a file opened for appending, as the shell
// opens one for ">>". A name that comes from the catalogue is a link like any other: replaced.
TEST(ReplacementTest, ANameOfAnOpenDescriptorIsWrittenThroughOnlyWhenTheUserGaveIt) {
  TFolder folder;
  const std::string log = folder.Dir.Write("log", "old ");
  base::TFile appending(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(appending.IsOpen());
  const std::string descriptor = "/proc/self/fd/" + std::to_string(appending.Fd());
  ASSERT_EQ(::symlink(descriptor.c_str(), (folder.Dir / "named").c_str()), 0);
  ASSERT_EQ(::symlink(descriptor.c_str(), (folder.Dir / "listed").c_str()), 0);

  Replace(folder.Dir / "named", base::TPathPolicy::AsGiven, AT_FDCWD, "new");
  EXPECT_EQ(folder.Dir.Read("log"), "old new");
  struct stat st;
  ASSERT_EQ(::lstat((folder.Dir / "named").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  Replace("listed", base::TPathPolicy::Beneath, folder.Fd.Fd(), "image");
  EXPECT_EQ(folder.Dir.Read("log"), "old new");
  ASSERT_EQ(::lstat((folder.Dir / "listed").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(folder.Dir.Read("listed"), "image");
}

}  // namespace
