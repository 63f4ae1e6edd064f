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

}  // namespace
