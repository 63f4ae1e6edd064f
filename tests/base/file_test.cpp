#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "support/capture_error.h"
#include "support/private_tmpfs.h"
#include "support/temp_dir.h"

namespace {

using testing_support::CaptureError;
using testing_support::TempDir;

TEST(SkipWrittenTest, DropsWhatAWriteTookAndTrimsThePartItStoppedIn) {
  // clang-format off
  const struct {
    const char* label;
    std::vector<std::size_t> Sizes;
    std::size_t Written;
    int First;          // index of the first part left
    std::size_t Into;   // bytes of it already written
    int Left;           // parts left
  } cases[] = {
      {"nothing written",                     {3, 0, 5},       0,  0, 0, 3},
      {"nothing written, empty parts first",  {0, 0, 4, 1},    0,  2, 0, 2},
      {"mid-part",                            {3, 0, 5, 2},    1,  0, 1, 4},
      {"exactly at a part end",               {3, 4, 2},       3,  1, 0, 2},
      {"at a part end, empty parts after it", {3, 0, 0, 5, 2}, 3,  3, 0, 2},
      {"mid-part after empty parts",          {3, 0, 5, 2},    4,  2, 1, 2},
      {"everything, empty parts at the end",  {3, 0, 5, 0},    8,  4, 0, 0},
      {"only empty parts",                    {0, 0, 0},       0,  3, 0, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<char> bytes(64);
    std::vector<iovec> parts;
    std::size_t at = 0;
    for (std::size_t size : c.Sizes) {
      parts.push_back({bytes.data() + at, size});
      at += size;
    }
    const std::vector<iovec> before = parts;
    iovec* first = parts.data();
    int left = static_cast<int>(parts.size());
    base::SkipWritten(first, left, c.Written);
    EXPECT_EQ(first - parts.data(), c.First);
    EXPECT_EQ(left, c.Left);
    if (c.Left > 0) {
      EXPECT_EQ(first->iov_base, static_cast<char*>(before[c.First].iov_base) + c.Into);
      EXPECT_EQ(first->iov_len, before[c.First].iov_len - c.Into);
      for (std::size_t k = c.First + 1; k < parts.size(); ++k) {
        EXPECT_EQ(parts[k].iov_base, before[k].iov_base) << "part " << k;
        EXPECT_EQ(parts[k].iov_len, before[k].iov_len) << "part " << k;
      }
    }
  }
}

// One writev takes at most IOV_MAX parts; the rest must follow in further calls, whatever the
// empty parts do at the window's edges.
TEST(TFileTest, WritesEveryPartInOrderHoweverManyThereAre) {
  std::vector<std::size_t> small(3000);
  for (std::size_t k = 0; k < small.size(); ++k) small[k] = k % 7;
  small[IOV_MAX - 1] = small[IOV_MAX] = 0;
  std::vector<std::size_t> emptyFirst(2 * IOV_MAX, 0);
  emptyFirst.push_back(10);
  emptyFirst.insert(emptyFirst.end(), IOV_MAX + 5, 0);
  emptyFirst.push_back(3);
  const struct {
    const char* label;
    std::vector<std::size_t> Sizes;
  } cases[] = {
      {"3000 parts of 0 to 6 bytes", small},
      {"more empty parts than one writev takes, around data", emptyFirst},
      {"only empty parts", std::vector<std::size_t>(2 * IOV_MAX, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string want;
    std::vector<std::string> pieces;
    for (std::size_t k = 0; k < c.Sizes.size(); ++k) {
      std::string piece;
      for (std::size_t i = 0; i < c.Sizes[k]; ++i) piece += static_cast<char>(k * 31 + i);
      want += piece;
      pieces.push_back(piece);
    }
    std::vector<iovec> parts;
    for (std::string& piece : pieces) parts.push_back({piece.data(), piece.size()});
    TempDir dir;
    const std::string path = dir / "out";
    base::TFile file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.IsOpen());
    file.WriteExactly(parts.data(), static_cast<int>(parts.size()));
    file.Close();
    EXPECT_EQ(dir.Read("out"), want);
  }
}

TEST(TFileTest, AWriteThatCannotLeaveRaisesEWriteError) {
  base::TFile full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.IsOpen());
  char bytes[4] = {1, 2, 3, 4};
  iovec parts[2] = {{nullptr, 0}, {bytes, sizeof bytes}};
  const auto e = CaptureError([&] { full.WriteExactly(parts, 2); });
  EXPECT_EQ(e.ClassName, "EWriteError");
}

// A shortage (ENOSPC, EMFILE, ...) makes the batch hold back its work and export again; only a
// call that failed may claim one. errno is set to a shortage beforehand, as an earlier failure
// would leave it.
TEST(TFileTest, AnErrorRecordsTheErrnoOfAFailedCallAndNoOther) {
  TempDir dir;
  const std::string shortFile = dir.Write("short", "abc");
  const auto readAt = [](const std::string& path, std::uint64_t offset) {
    base::TFile file = base::TFile::OpenForReading(path);
    char bytes[4];
    file.ReadExactlyAt(bytes, sizeof bytes, offset);
  };
  const struct {
    const char* label;
    std::function<void()> Action;
    const char* ClassName;
    int SystemError;
  } cases[] = {
      {"a positional read that meets the end of file", [&] { readAt(shortFile, 0); }, "EReadError",
       0},
      {"a positional read past the end of file", [&] { readAt(shortFile, 100); }, "EReadError", 0},
      {"a byte reader that meets the end of file",
       [&] {
         base::TFile file = base::TFile::OpenForReading(shortFile);
         base::TByteReader(file).ReadLe32();
       },
       "EReadError", 0},
      {"a directory opened for reading", [&] { base::TFile::OpenForReading(dir.Path()); },
       "EFOpenError", 0},
      {"a missing file", [&] { base::TFile::OpenForReading(dir / "missing"); }, "EFOpenError",
       ENOENT},
      {"a read from a descriptor open for writing only",
       [&] {
         base::TFile file(::open(shortFile.c_str(), O_WRONLY | O_CLOEXEC));
         char byte;
         file.ReadUpTo(&byte, 1);
       },
       "EReadError", EBADF},
      {"a write to a full device",
       [&] {
         base::TFile full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
         char byte = 1;
         iovec part{&byte, 1};
         full.WriteExactly(&part, 1);
       },
       "EWriteError", ENOSPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto e = CaptureError([&] {
      errno = EMFILE;
      c.Action();
    });
    EXPECT_EQ(e.ClassName, c.ClassName);
    EXPECT_EQ(e.SystemError, c.SystemError);
  }
}

// Writes `bytes` into a new file `path`, its space reserved first; the errno of the EWriteError
// raised, or 0.
int ReservedWrite(const std::string& path, std::string bytes) {
  base::TFile file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  EXPECT_TRUE(file.IsOpen()) << path;
  file.ReserveBeforeWriting();
  iovec part{bytes.data(), bytes.size()};
  try {
    file.WriteExactly(&part, 1);
    file.Close();
  } catch (const base::EWriteError& e) {
    return e.SystemError();
  }
  return 0;
}

// A reserved write meets a full disk before its first byte: none of its bytes reach the file,
// on tmpfs and on ext4 alike, and the error tells of the shortage. Where the bytes fit the file
// holds exactly them.
TEST(TFileTest, AReservedWriteMeetsAFullDiskBeforeItsFirstByte) {
  const std::string tooMuch(8 << 20, '\xAB');  // far more than either disk holds
  const std::string fits(20000, '\xCD');
  TempDir place;
  std::vector<std::string> disks;
  std::optional<testing_support::TPrivateTmpfs> tmpfs;
  std::optional<testing_support::TPrivateExt4> ext4;
  if (!testing_support::TPrivateTmpfs::Available()) GTEST_SKIP() << "no private tmpfs here";
  tmpfs.emplace(place / "tmpfs", 256);
  disks.push_back(place / "tmpfs");
  if (testing_support::TPrivateExt4::Available()) {
    ext4.emplace(place / "ext4", 8192, 4096);  // some 3 MiB free
    disks.push_back(place / "ext4");
  }
  for (const std::string& disk : disks) {
    SCOPED_TRACE(disk);
    EXPECT_EQ(ReservedWrite(disk + "/fits", fits), 0);
    EXPECT_EQ(testing_support::ReadFileBytes(disk + "/fits"), fits);
    EXPECT_EQ(ReservedWrite(disk + "/full", tooMuch), ENOSPC);
    EXPECT_EQ(testing_support::ReadFileBytes(disk + "/full").find('\xAB'), std::string::npos)
        << "bytes were written before the disk was found full";
  }
}

// Where nothing can be reserved (a pipe), the bytes go all the same.
TEST(TFileTest, AReservedWriteGoesOnWhereNothingCanBeReserved) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  base::TFile reader(ends[0]);
  base::TFile writer(ends[1]);
  writer.ReserveBeforeWriting();
  char bytes[5] = {'b', 'y', 't', 'e', 's'};
  iovec part{bytes, sizeof bytes};
  writer.WriteExactly(&part, 1);
  writer.Close();
  char back[8] = {};
  EXPECT_EQ(reader.ReadUpTo(back, sizeof back), 5u);
  EXPECT_EQ(std::string(back, 5), "bytes");
}

}  // namespace
