#include "output/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace {

using testing_support::TempDir;

// Inode numbers repeat across file systems, so only device and inode together prove two folders
// the same.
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
  // From work/sub the link steps up and into work/real, so "sub/back" never leaves the root.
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
  // Counted, not asserted: an early return would destroy a joinable thread and end the process.
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    const base::TFile folder = output::OpenFolderBeneath(root.Fd(), "sub/back", false);
    if (!folder.IsOpen() || !SameFolder(folder.Fd(), work + "/real")) ++refused;
  }
  stop.store(true);
  renamer.join();
  EXPECT_EQ(refused, 0);
  // A fallback to another resolver could also give zero refusals.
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
      {"file.png/x.png", TKind::Missing, ""},
      {"sub/missing.png", TKind::Missing, ""},
      {"nowhere/x.png", TKind::Missing, ""},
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

// How the child that looks is cramped.
struct TCramped {
  bool Unprivileged = false;  // runs as an unprivileged user
  int FreeDescriptors = -1;   // keeps only this many descriptors free, when not negative
  void (*BeforeParentStep)() = nullptr;
};

// The last descriptor free taken just before the walk's ".." step: the one the step needs.
void TakeTheLastDescriptor() {
  const rlimit limit{6, 6};  // 3 the root, 4 the answers, 5 the folder the step leaves
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// What OpenFileBeneath finds at each of `paths` beneath `root`, as "KIND ERRNO" lines, asked in a
// child process cramped as `cramped` says, so this process keeps its own rights and limits.
std::string VerdictsInChild(const base::TFile& root, const std::vector<std::string>& paths,
                            const TCramped& cramped) {
  int ends[2];
  if (::pipe(ends) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The root at 3, the answers at 4, nothing above: descriptors 5 and on are the free ones.
    if (::dup2(root.Fd(), 3) != 3 || ::dup2(ends[1], 4) != 4) ::_exit(126);
    ::syscall(SYS_close_range, 5U, ~0U, 0U);
    if (cramped.Unprivileged && !testing_support::BecomeUnprivileged()) ::_exit(126);
    if (cramped.FreeDescriptors >= 0) {
      const auto last = static_cast<rlim_t>(5 + cramped.FreeDescriptors);
      const rlimit limit{last, last};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    output::SetBeforeParentStep(cramped.BeforeParentStep);
    std::string answers;
    for (const std::string& path : paths) {
      const output::TFileBeneath found = output::OpenFileBeneath(3, path);
      answers +=
          std::to_string(static_cast<int>(found.Kind)) + " " + std::to_string(found.Error) + "\n";
    }
    ::_exit(::write(4, answers.data(), answers.size()) == static_cast<ssize_t>(answers.size())
                ? 0
                : 126);
  }
  ::close(ends[1]);
  std::string answers;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    answers.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed";
  return answers;
}

// A folder on the way, or at the leaf, that cannot be searched, and descriptors that run out, are
// no verdict about the path: Failed with the errno, never Missing, whichever resolver; a name that
// is not there reads nothing all the same.
TEST_P(FileBeneathTest, FailsWhereItCannotLook) {
  using TKind = output::TFileBeneath::TKind;
  TempDir dir;
  const std::string work = dir / "work";
  for (const std::string& folder :
       {work, work + "/sub", work + "/real", work + "/locked", work + "/locked/deeper"}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
  }
  dir.Write("work/file.png", "file");
  dir.Write("work/sub/inside.png", "inside");
  dir.Write("work/real/x.png", "real");
  dir.Write("work/locked/x.png", "locked");
  ASSERT_EQ(::symlink("../real", (work + "/sub/back").c_str()), 0);
  ASSERT_EQ(::symlink("locked", (work + "/tolocked").c_str()), 0);
  ASSERT_EQ(::chmod((work + "/locked").c_str(), 0644), 0);  // listed, but never searched
  const base::TFile root(::open(work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.IsOpen());
  // The walk alone takes a ".." step; the kernel's resolver opens the file then.
  const bool walk = GetParam() == output::TResolver::Walk;
  const struct {
    const char* Label;
    TCramped Cramped;
    std::vector<std::pair<std::string, std::pair<TKind, int>>> Cases;
  } runs[] = {
      {"a folder that cannot be searched",
       {true, -1, nullptr},
       {{"locked/x.png", {TKind::Failed, EACCES}},
        {"locked/missing.png", {TKind::Failed, EACCES}},
        {"locked/deeper/x.png", {TKind::Failed, EACCES}},
        {"tolocked/x.png", {TKind::Failed, EACCES}},
        {"file.png", {TKind::Regular, 0}},
        {"missing.png", {TKind::Missing, 0}}}},
      {"no descriptor free",
       {false, 0, nullptr},
       {{"file.png", {TKind::Failed, EMFILE}},
        {"sub/inside.png", {TKind::Failed, EMFILE}},
        {"sub/missing.png", {TKind::Failed, EMFILE}},
        {"missing.png", {TKind::Missing, 0}}}},
      {"one descriptor free",
       {false, 1, nullptr},
       {{"sub/inside.png", {TKind::Failed, EMFILE}},
        {"file.png", {TKind::Regular, 0}},
        {"sub/missing.png", {TKind::Missing, 0}}}},
      {"no descriptor free for a \"..\" step",
       {false, -1, TakeTheLastDescriptor},
       {{"sub/back/x.png",
         walk ? std::pair(TKind::Failed, EMFILE) : std::pair(TKind::Regular, 0)}}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.Label);
    std::vector<std::string> paths;
    std::ostringstream expected;
    for (const auto& [path, verdict] : run.Cases) {
      paths.push_back(path);
      expected << static_cast<int>(verdict.first) << " " << verdict.second << "\n";
    }
    EXPECT_EQ(VerdictsInChild(root, paths, run.Cramped), expected.str())
        << "one line a path, in the order of the cases: " << testing::PrintToString(paths);
  }
  ::chmod((work + "/locked").c_str(), 0755);  // so that a user who is not root can remove it
}

}  // namespace
