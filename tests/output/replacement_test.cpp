// The safe replacement of an output file, through its own seams: clean-up slots, the preparation
// ahead of a turn, and what a replaced file keeps.

#include "output/replacement.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "output/interrupts.h"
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
  std::vector<output::TCleanupSlot> taken;
  for (;;) {
    output::TCleanupSlot slot = output::TCleanupSlot::Claim();
    if (!slot.Held()) break;
    taken.push_back(std::move(slot));
  }
  ASSERT_EQ(taken.size(), output::CleanupSlotCount);

  const output::TPrepared ahead = output::TReplacement::Prepare("x.tga", {}, folder.Fd.Fd());
  EXPECT_FALSE(ahead.Output);
  EXPECT_EQ(ahead.Refusal, output::TRefusal::NoTemporary);
  const testing_support::RaisedError e = CaptureError([&] {
    output::TReplacement::Begin("x.tga", {}, output::TPathPolicy::Beneath, folder.Fd.Fd());
  });
  EXPECT_EQ(e.ClassName, "EFOpenError");
  EXPECT_EQ(e.SystemError, EMFILE) << "a shortage, which the batch waits out";
  EXPECT_EQ(folder.Dir.Listing(), "");

  taken.pop_back();
  output::TReplacement out =
      output::TReplacement::Begin("x.tga", {}, output::TPathPolicy::Beneath, folder.Fd.Fd());
  std::string bytes = "new";
  iovec part{bytes.data(), bytes.size()};
  out.File().WriteExactly(&part, 1);
  out.Commit();
  EXPECT_EQ(folder.Dir.Read("x.tga"), "new");
}

// A refusal of a path records no errno: what an earlier failure left must not pass for a shortage.
TEST(ReplacementTest, ARefusedPathRecordsOnlyTheErrnoOfAFailedCall) {
  TFolder folder;
  ASSERT_EQ(::mkdir((folder.Dir / "folder").c_str(), 0755), 0);
  const struct {
    const char* label;
    std::string Path;
    int SystemError;
  } cases[] = {
      {"a folder where the file would go", "folder", 0},
      {"a step out of the root", "../x.tga", 0},
      {"a zero byte in the name", std::string("x\0y.tga", 7), 0},
      {"a folder under a regular file", "x.tga/y.tga", ENOTDIR},
  };
  folder.Dir.Write("x.tga", "old");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const testing_support::RaisedError e = CaptureError([&] {
      errno = ENOSPC;
      output::TReplacement::Begin(c.Path, {}, output::TPathPolicy::Beneath, folder.Fd.Fd());
    });
    EXPECT_EQ(e.ClassName, "EFOpenError");
    EXPECT_EQ(e.SystemError, c.SystemError);
  }
  EXPECT_EQ(folder.Dir.Listing(), "folder x.tga");
}

TEST(ReplacementTest, PreparationAheadGivesUpWhereTheTurnWouldChangeSomething) {
  TFolder folder;
  ASSERT_EQ(::mkfifo((folder.Dir / "fifo.tga").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((folder.Dir / "dir.tga").c_str(), 0777), 0);
  const struct {
    const char* label;
    std::string Path;
    output::TRefusal Refusal;
  } cases[] = {
      {"a folder to make", "new/x.tga", output::TRefusal::NoFolder},
      {"a FIFO at the path", "fifo.tga", output::TRefusal::Special},
      {"a directory at the path", "dir.tga", output::TRefusal::NotReplaceable},
      {"a .. step", "../x.tga", output::TRefusal::Unsafe},
      {"an absolute path", "/x.tga", output::TRefusal::Unsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const output::TPrepared prepared = output::TReplacement::Prepare(c.Path, {}, folder.Fd.Fd());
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
  output::TReplacement out =
      output::TReplacement::Begin(place / "disk/x.tga", {}, output::TPathPolicy::AsGiven);
  std::string bytes(1 << 20, '\xAB');
  iovec part{bytes.data(), bytes.size()};
  EXPECT_EQ(CaptureError([&] { out.File().WriteExactly(&part, 1); }).ClassName, "EWriteError");
  struct stat st;
  ASSERT_EQ(::fstat(out.File().Fd(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "bytes were written before the disk was found full";
}

void Replace(const std::string& path, output::TPathPolicy policy, int root, std::string bytes) {
  output::TReplacement out = output::TReplacement::Begin(path, {}, policy, root);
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

  Replace(folder.Dir / "named", output::TPathPolicy::AsGiven, AT_FDCWD, "new");
  EXPECT_EQ(folder.Dir.Read("log"), "old new");
  struct stat st;
  ASSERT_EQ(::lstat((folder.Dir / "named").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  Replace("listed", output::TPathPolicy::Beneath, folder.Fd.Fd(), "image");
  EXPECT_EQ(folder.Dir.Read("log"), "old new");
  ASSERT_EQ(::lstat((folder.Dir / "listed").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(folder.Dir.Read("listed"), "image");
}

}  // namespace

namespace {

// Keeping what stands at the path (--no-clobber): a file or a link there is refused before
// anything is made, in turn (EEXIST) and ahead (Exists); one that comes to stand there between
// the look and the commit is not renamed over; a missing name is written.
TEST(ReplacementTest, KeepingWhatStandsNeverRenamesOverIt) {
  const auto write = [](output::TReplacement& out, std::string bytes) {
    iovec part{bytes.data(), bytes.size()};
    out.File().WriteExactly(&part, 1);
  };
  TFolder folder;
  const int root = folder.Fd.Fd();
  const auto keep = output::TExisting::Keep;
  folder.Dir.Write("file.tga", "kept");
  ASSERT_EQ(::symlink("file.tga", (folder.Dir / "link.tga").c_str()), 0);
  for (const char* name : {"file.tga", "link.tga"}) {
    SCOPED_TRACE(name);
    const testing_support::RaisedError e = CaptureError(
        [&] { output::TReplacement::Begin(name, {}, output::TPathPolicy::Beneath, root, keep); });
    EXPECT_EQ(e.ClassName, "EFOpenError");
    EXPECT_EQ(e.SystemError, EEXIST);
    const output::TPrepared ahead = output::TReplacement::Prepare(name, {}, root, false, keep);
    EXPECT_FALSE(ahead.Output);
    EXPECT_EQ(ahead.Refusal, output::TRefusal::Exists);
  }
  {
    output::TReplacement out =
        output::TReplacement::Begin("came.tga", {}, output::TPathPolicy::Beneath, root, keep);
    write(out, "new");
    folder.Dir.Write("came.tga", "came meanwhile");
    const testing_support::RaisedError e = CaptureError([&] { out.Commit(); });
    EXPECT_EQ(e.SystemError, EEXIST);
  }
  EXPECT_EQ(folder.Dir.Read("came.tga"), "came meanwhile");
  output::TReplacement out =
      output::TReplacement::Begin("new.tga", {}, output::TPathPolicy::Beneath, root, keep);
  write(out, "new");
  out.Commit();
  EXPECT_EQ(folder.Dir.Read("new.tga"), "new");
  EXPECT_EQ(folder.Dir.Read("file.tga"), "kept");
  EXPECT_EQ(folder.Dir.Listing(), "came.tga file.tga link.tga new.tga");
}

}  // namespace
