/*
 * Checks that a private tmpfs holds its size limit against both the test process and a tool it
 * starts, and that the mount cannot be seen from outside its namespace. Both tests skip where no
 * such tmpfs can be made. The first compares what is left in the folder after a failed export; the
 * second works in forked processes and hands its verdict back through exit statuses.
 */
#include "support/private_tmpfs.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cache_writer.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;
using testing_support::TPrivateTmpfs;

// At the root of a mount, ".." leads to the folder outside, which has another device number. A
// path that cannot be read counts as no mount point.
bool IsMountPoint(const std::string& dir) {
  struct stat self {};
  struct stat parent {};
  return ::stat(dir.c_str(), &self) == 0 && ::stat((dir + "/..").c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  return names;
}

TEST(PrivateTmpfs, RefusesWritesPastItsSizeInTheTestAndInTheTool) {
  if (!TPrivateTmpfs::Available()) GTEST_SKIP() << "needs root and a mount namespace";
  TempDir dir;
  {
    const TPrivateTmpfs small(dir / "small", 64);
    EXPECT_TRUE(IsMountPoint(dir / "small"));
    const int fd = ::open((dir / "small/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    std::size_t written = 0;
    int error = 0;
    // The limit should stop this after at most 16 blocks of 4096 bytes; the 128 KiB bound ends the
    // loop if it does not, and `error` then stays 0 and fails the check.
    while (written <= 128 * 1024) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n < 0) {
        error = errno;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    EXPECT_EQ(error, ENOSPC);
    EXPECT_LE(written, 64u * 1024);
    // Gives the space back, so the export below runs out through its own output.
    ASSERT_EQ(::unlink((dir / "small/fill").c_str()), 0);

    // A texture of 256 KiB as TGA, exported by the tool into the 64 KiB the folder holds.
    testing_support::WriteCache(dir.Path(), {testing_support::Solid("big", 0xF800, 256, 256)});
    dir.Write("small/big.tga", "old");
    const testing_support::ToolResult r =
        testing_support::RunTool({"-h", "../texture.cache.hdr.rtc", "-d",
                                  "../texture.cache.data.rtc", "-e", "big", "-o", "big.tga"},
                                 dir / "small");
    EXPECT_EQ(r.Out, "Error while exporting: Stream write error\r\n");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(dir.Read("small/big.tga"), "old");
    EXPECT_EQ(Entries(dir / "small"), std::vector<std::string>{"big.tga"}) << "a temporary stayed";
  }
  EXPECT_FALSE(IsMountPoint(dir / "small"));
}

// On a machine where / is a shared mount, as systemd makes it, a mount in a new namespace would
// still reach its peers outside. A child plays that machine: its own namespace with / shared,
// where a grandchild looks for the tmpfs after the child has mounted it.
TEST(PrivateTmpfs, StaysInsideTheTestEvenWhereMountsAreShared) {
  if (!TPrivateTmpfs::Available()) GTEST_SKIP() << "needs root and a mount namespace";
  TempDir dir;
  const std::string mountPoint = dir / "small";
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
    // Comes after the unshare, so only the child's copy of the mounts turns shared.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) != 0) ::_exit(11);
    const int machine = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (machine < 0) ::_exit(12);
    try {
      // The namespace remembered from the parent is not the child's, so the constructor unshares
      // once more, and `machine` refers to the one outside the mount.
      const TPrivateTmpfs small(mountPoint, 64);
      if (!IsMountPoint(mountPoint)) ::_exit(13);
      const pid_t look = ::fork();
      if (look == 0) {
        if (::setns(machine, CLONE_NEWNS) != 0) ::_exit(14);
        ::_exit(IsMountPoint(mountPoint) ? 1 : 0);
      }
      // Passes on the grandchild's status: 0 hidden, 1 visible, 14 when it could not switch. _exit
      // runs no destructors; the mount ends with its namespace.
      int status = 0;
      ::waitpid(look, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 15);
    } catch (...) {
      ::_exit(16);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the tmpfs showed outside; 10 and up: setup failed";
}

}  // namespace
