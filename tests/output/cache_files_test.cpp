/*
 * Exercises the file operations a cache import rests on: locking a path, growing a file that is
 * cut back unless kept, keeping a one-time copy, making folders and copying a byte range. Most
 * tests run a table of cases and judge by what is left on disk: sizes, bytes, modes and inode
 * numbers. Waiting for a lock is tried with a second thread in the same process. Whatever would
 * disturb the test runner, such as a file-size limit or death by a signal, happens in a forked
 * child, whose wait status carries the verdict back.
 */
#include "output/cache_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/errors.h"
#include "output/interrupts.h"
#include "support/capture_error.h"
#include "support/private_tmpfs.h"
#include "support/temp_dir.h"
#include "support/update_scene.h"

namespace {

using testing_support::CaptureError;
using testing_support::RaisedError;
using testing_support::RandomBytes;
using testing_support::TempDir;
using testing_support::TemporariesIn;

// Gives -1 when stat fails, so a missing file differs from an empty one; the interrupt test uses
// `>= 0` as its check for existence.
long long SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The result of stat is not checked, so the path must exist for the answer to mean anything.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

// Runs `body` in a child process and returns its wait status.
template <typename Body>
int InChild(Body&& body) {
  // The child works on a copy of memory: what `body` stores in captured variables never reaches
  // the parent. Only files and the wait status do, so bodies report a failed check through an exit
  // code.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A body that returns counts as success. Leaving by _exit keeps the child from going on with
    // the rest of the test run and from running destructors of objects it shares by copy with the
    // parent.
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(CacheLockTest, ASecondLockIsRefusedOrWaitsForTheFirst) {
  TempDir dir;
  const std::string path = dir.Write("data.rtc", "data");
  const std::string inUse = "Cache file \"" + path + "\" is in use by another import";
  {
    base::TFile held = output::OpenLocked(path, LOCK_EX, output::TLockWait::Wait);
    // Both attempts come from the process that already holds the lock, so they are refused only if
    // the lock belongs to the opened file and not to the process.
    for (const int operation : {LOCK_EX, LOCK_SH}) {
      const RaisedError e =
          CaptureError([&] { output::OpenLocked(path, operation, output::TLockWait::Refuse); });
      EXPECT_EQ(e.ClassName, "Exception");
      EXPECT_EQ(e.Message, inUse);
    }
  }
  {
    // Readers share.
    base::TFile reader = output::OpenLocked(path, LOCK_SH, output::TLockWait::Refuse);
    base::TFile other = output::OpenLocked(path, LOCK_SH, output::TLockWait::Refuse);
    const RaisedError e =
        CaptureError([&] { output::OpenLocked(path, LOCK_EX, output::TLockWait::Refuse); });
    EXPECT_EQ(e.Message, inUse);
  }
  std::atomic<bool> released{false};
  // Held in an optional so that reset() can give the lock up at a chosen moment, and taken before
  // the thread starts so that the waiter cannot be first.
  std::optional<base::TFile> held(output::OpenLocked(path, LOCK_EX, output::TLockWait::Wait));
  std::thread waiter([&] {
    const base::TFile mine = output::OpenLocked(path, LOCK_EX, output::TLockWait::Wait);
    EXPECT_TRUE(released.load()) << "the lock was had while the first still held it";
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The flag must be set before the lock is given up. In the other order the waiter could get the
  // lock and read false although nothing was wrong.
  released.store(true);
  held.reset();
  waiter.join();
}

// The holder of the lock may put a new file at the path (a new cache written over a folder); the
// one who waited must end up with the lock of that new file, not of the one that is gone.
TEST(CacheLockTest, AFilePutInPlaceMeanwhileIsTheOneLocked) {
  TempDir dir;
  const std::string path = dir.Write("data.rtc", "old");
  std::optional<base::TFile> held(output::OpenLocked(path, LOCK_EX, output::TLockWait::Wait));
  // Written by the waiter and read only after join(), so it needs no lock of its own.
  struct stat locked {};
  std::thread waiter([&] {
    const base::TFile mine = output::OpenLocked(path, LOCK_EX, output::TLockWait::Wait);
    ::fstat(mine.Fd(), &locked);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Made while the old file still exists, so the two have different inode numbers. The rename
  // comes before the release: a waiter content with the lock it had queued for would report the
  // old inode and fail the comparison below.
  const std::string next = dir.Write("next", "new");
  ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
  held.reset();
  waiter.join();
  EXPECT_EQ(locked.st_ino, StatOf(path).st_ino);
}

TEST(GrowingFileTest, CutBackToItsOldLengthUnlessKept) {
  const struct {
    const char* label;
    bool keep;
    bool stepFails;
    long long size;
  } cases[] = {
      {"not kept", false, false, 4},
      {"kept", true, false, 4 + 10 + 5},
      {"a keeping step that failed", true, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir.Write("data.rtc", "data");
    {
      // The block around this object ends before the size is looked at, since the end of its life
      // is what cuts an unkept file back to 4 bytes.
      output::TGrowingFile grown = output::TGrowingFile::Open(path, StatOf(path));
      grown.Append("0123456789", 10);
      grown.Append("abcde", 5);
      // The old size stays at 4 whatever is appended, while the current one counts 4 + 10 + 5 =
      // 19.
      EXPECT_EQ(grown.OldSize(), 4u);
      EXPECT_EQ(grown.Size(), 19u);
      if (c.keep) {
        const RaisedError e = CaptureError([&] {
          grown.KeepIfCompleted([&] {
            if (c.stepFails) throw base::EWriteError();
          });
        });
        // The step's own error must come out of KeepIfCompleted unchanged; an empty class name
        // means that nothing was raised.
        EXPECT_EQ(e.ClassName, c.stepFails ? "EWriteError" : "");
      }
    }
    EXPECT_EQ(SizeOf(path), c.size);
    EXPECT_EQ(dir.Read("data.rtc").substr(0, 4), "data");
  }
}

TEST(GrowingFileTest, RefusesAFileThatIsNoLongerTheOneLocked) {
  TempDir dir;
  const std::string path = dir.Write("data.rtc", "data");
  const struct stat before = StatOf(path);
  // Were the old file removed first, its inode number could be given to the new one, and the two
  // might pass for the same file.
  const std::string another = dir.Write("another", "another");  // made while the old one is there
  ASSERT_EQ(::rename(another.c_str(), path.c_str()), 0);
  const RaisedError e = CaptureError([&] { output::TGrowingFile::Open(path, before); });
  EXPECT_EQ(e.ClassName, "EFOpenError");
  EXPECT_EQ(dir.Read("data.rtc"), "another");
}

// A full disk is played by a file-size limit in a child, which ignores SIGXFSZ as the tool does.
TEST(GrowingFileTest, AFailedAppendCutsBackAtOnceAndNothingIsKeptAfterIt) {
  TempDir dir;
  const std::string path = dir.Write("data.rtc", "data");
  const int status = InChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The first append ends at 4 + 10 = 14 bytes and fits; the second would end at 114 and does
    // not. A plain write could still place 50 of its 100 bytes, which the cut back to 4 must
    // remove as well.
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    output::TGrowingFile grown = output::TGrowingFile::Open(path, StatOf(path));
    grown.Append("0123456789", 10);
    const std::string big(100, 'x');
    if (CaptureError([&] { grown.Append(big.data(), big.size()); }).ClassName != "EWriteError") {
      ::_exit(11);
    }
    if (SizeOf(path) != 4) ::_exit(12);  // at once, not at the end
    bool stepRan = false;
    // The step must not run after a failed append, or it would go ahead for bytes that are no
    // longer in the file.
    const RaisedError kept = CaptureError([&] { grown.KeepIfCompleted([&] { stepRan = true; }); });
    if (kept.ClassName != "EWriteError" || stepRan) ::_exit(13);
    // One byte would fit under the limit (4 + 1 = 5), so this error can only come from the earlier
    // failure being remembered.
    if (CaptureError([&] { grown.Append("x", 1); }).ClassName != "EWriteError") ::_exit(14);
    ::_exit(SizeOf(path) == 4 ? 0 : 15);
  });
  ASSERT_TRUE(WIFEXITED(status));
  // Code 10 says the limit could not be set, which is no failure of the code under test; 11 to 15
  // each name the check that failed.
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "this machine refuses RLIMIT_FSIZE";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir.Read("data.rtc"), "data");
}

// The interrupt clean-up cuts the file back until the step that keeps it, and not after it. An
// interrupt that arrives within the step (here raised by it, before its rename) is handled once
// the step has ended: the file kept with the rename done, or cut back when the step failed; never
// kept without the rename.
TEST(GrowingFileTest, AnInterruptCutsBackUntilTheFileIsKept) {
  enum TKeep { NotKept, Kept, KeptFailed, InterruptedKept, InterruptedFailed };
  const struct {
    const char* label;
    TKeep keep;
    long long size;
  } cases[] = {
      {"before the keeping", NotKept, 4},
      {"after it", Kept, 14},
      {"after a failed one", KeptFailed, 4},
      {"during it", InterruptedKept, 14},
      {"during a failed one", InterruptedFailed, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir.Write("data.rtc", "data");
    // Nothing stands here beforehand, so its existence afterwards tells whether the step got as
    // far as its rename.
    const std::string renamed = dir / "renamed";
    const std::string next = dir.Write("next", "the catalogue that names the new bytes");
    const int status = InChild([&] {
      output::InstallInterruptCleanup();
      output::TGrowingFile grown = output::TGrowingFile::Open(path, StatOf(path));
      grown.Append("0123456789", 10);
      if (c.keep != NotKept) {
        // Swallows the error of a failed step, so that the child goes on to the SIGTERM raised
        // after it.
        CaptureError([&] {
          grown.KeepIfCompleted([&] {
            // Must be held back until the step ends: handled here, it would end the child before
            // the throw or the rename below.
            if (c.keep == InterruptedKept || c.keep == InterruptedFailed) ::raise(SIGTERM);
            if (c.keep == KeptFailed || c.keep == InterruptedFailed) throw base::EWriteError();
            ::rename(next.c_str(), renamed.c_str());
          });
        });
      }
      ::raise(SIGTERM);
      ::_exit(20);
    });
    // The child reaches its exit code 20 only if SIGTERM did not end it, and then this fails.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(SizeOf(path), c.size);
    EXPECT_EQ(SizeOf(renamed) >= 0, c.keep == Kept || c.keep == InterruptedKept)
        << "kept only with the rename done";
  }
}

TEST(KeepOriginalTest, MadeOnceAndNeverReplaced) {
  const struct {
    const char* label;
    int before;  // 0: nothing, 1: a file, 2: a dangling symlink, 3: a folder
    bool made;
  } cases[] = {
      {"nothing there", 0, true},
      {"a copy of an earlier original", 1, false},
      {"a dangling symlink", 2, false},
      {"a folder", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir.Write("cat.rtc", "the game's catalogue and more");
    // An explicit mode shows that the copy takes its permissions from the source and not from a
    // default.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    if (c.before == 1) dir.Write("cat.rtc.orig", "the very first");
    if (c.before == 2) {
      ASSERT_EQ(::symlink("nowhere", (dir / "cat.rtc.orig").c_str()), 0);
    }
    if (c.before == 3) {
      ASSERT_EQ(::mkdir((dir / "cat.rtc.orig").c_str(), 0755), 0);
    }
    base::TFile source = base::TFile::OpenForReading(path);
    // The first 18 bytes are "the game's catalog"; the rest of the source must not be in the copy.
    EXPECT_EQ(output::KeepOriginal(path, source, 18), c.made);
    if (c.before == 0) {
      EXPECT_EQ(dir.Read("cat.rtc.orig"), "the game's catalog");
      EXPECT_EQ(StatOf(dir / "cat.rtc.orig").st_mode & 0777, 0640u);
    }
    if (c.before == 1) {
      EXPECT_EQ(dir.Read("cat.rtc.orig"), "the very first");
    }
    // Creating the copy through the dangling link would have made its target.
    if (c.before == 2) {
      EXPECT_FALSE(dir.Exists("nowhere"));
    }
    EXPECT_TRUE(TemporariesIn(dir.Path()).empty());
    EXPECT_EQ(dir.Read("cat.rtc"), "the game's catalogue and more");
  }
}

// Each missing folder of the path is made; a step that stands as a file ends the making, and the
// open of the path reports it.
TEST(MakeFoldersTest, MakesEachMissingFolderAndStopsAtAFile) {
  TempDir dir;
  dir.Write("file", "in the way");
  ASSERT_EQ(::mkdir((dir / "there").c_str(), 0755), 0);
  const struct {
    const char* path;
    bool made;
  } cases[] = {
      {"a/b/c", true},   {"there", true},       {"there/./new//deep", true},
      {"a/../up", true}, {"file/below", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Gives no sign of failure, not even for "file/below", where a raised error would end the
    // test. The cases share one folder, so "a/../up" finds the "a" made by the first.
    output::MakeFolders(dir / c.path);
    struct stat st {};
    EXPECT_EQ(::stat((dir / c.path).c_str(), &st) == 0 && S_ISDIR(st.st_mode), c.made);
  }
  EXPECT_EQ(CaptureError([&] { output::OpenFolder(dir / "file/below"); }).ClassName, "EFOpenError");
  EXPECT_EQ(dir.Read("file"), "in the way");
}

// The copy gives the same bytes whichever way it goes: copy_file_range within one file system,
// read and write across two (EXDEV) or where forced, on ext4 and tmpfs alike.
TEST(CopyContentsTest, CopiesTheRangeToTheTargetsPositionEveryWay) {
  TempDir dir;
  const bool mounts = testing_support::TPrivateTmpfs::Available();
  // Declared after `dir`, so both are destroyed before the folder that holds their mount points.
  std::optional<testing_support::TPrivateTmpfs> tmpfs;
  std::optional<testing_support::TPrivateExt4> ext4;
  if (mounts) tmpfs.emplace(dir / "tmpfs", 16 * 1024);
  if (testing_support::TPrivateExt4::Available()) ext4.emplace(dir / "ext4", 16 * 1024);
  const std::string bytes = RandomBytes(3 << 20, 11);
  const struct {
    const char* label;
    std::string from;
    std::string to;
    bool forced;
    bool needs;  // a mount
  } cases[] = {
      {"one file system", "a", "b", false, false},
      {"read and write forced", "a", "c", true, false},
      {"across file systems", "a", "tmpfs/b", false, true},
      {"within tmpfs", "tmpfs/b", "tmpfs/c", false, true},
      {"within ext4", "ext4/a", "ext4/b", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A case that needs a mount is passed over without the tmpfs, and the ext4 one needs both.
    if (c.needs && (!tmpfs || (c.from.rfind("ext4", 0) == 0 && !ext4))) continue;
    dir.Write(c.from, bytes);
    dir.Write(c.to, "kept");
    output::ForceReadWriteCopy(c.forced);
    base::TFile from = base::TFile::OpenForReading(dir / c.from);
    // Opened without O_TRUNC, so "kept" survives, and without O_APPEND, which copy_file_range
    // refuses. The seek to 4 sets where the copy must land.
    base::TFile to(::open((dir / c.to).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::lseek(to.Fd(), 0, SEEK_END), 4);
    output::CopyContents(from, 100, bytes.size() - 200, to);
    to.Close();
    // The setting outlasts the copy, so it is put back before anything else is copied; the
    // short-source check below runs unforced in each case.
    output::ForceReadWriteCopy(false);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
    EXPECT_TRUE(dir.Read(c.to) == "kept" + bytes.substr(100, bytes.size() - 200));
    base::TFile again(::open((dir / c.to).c_str(), O_WRONLY | O_CLOEXEC));
    ::lseek(again.Fd(), 0, SEEK_END);
    // Asks for the whole length from offset 10, which is 10 bytes more than the source has left.
    const RaisedError e =
        CaptureError([&] { output::CopyContents(from, 10, bytes.size(), again); });
    EXPECT_EQ(e.ClassName, "EReadError") << "a source that ends early";
  }
  // Comes last, so the cases that could run have been checked before the test is reported as
  // skipped.
  if (!ext4) GTEST_SKIP() << "no loop device here";
}

}  // namespace
