#pragma once

#include <sys/stat.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace base {

// What a file is, whatever name it has at the moment.
struct TFileId {
  dev_t Device = 0;
  ino_t Inode = 0;
  friend bool operator==(const TFileId& a, const TFileId& b) noexcept {
    return a.Device == b.Device && a.Inode == b.Inode;
  }
  friend bool operator!=(const TFileId& a, const TFileId& b) noexcept { return !(a == b); }
};

inline TFileId IdOf(const struct stat& status) noexcept { return {status.st_dev, status.st_ino}; }
inline bool SameFile(const struct stat& a, const struct stat& b) noexcept {
  return IdOf(a) == IdOf(b);
}

// Owns one file descriptor or none; move-only.
class TFile {
 public:
  TFile() = default;
  explicit TFile(int fd) : fd_(fd) {}
  TFile(TFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), reserve_(std::exchange(other.reserve_, false)) {}
  TFile& operator=(TFile other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(reserve_, other.reserve_);
    return *this;
  }
  ~TFile();

  // An existing file, read-only; a missing file, an empty path or a directory raise
  // EFOpenError quoting `path` as given. `info`, when given, receives the file's status.
  static TFile OpenForReading(const std::string& path, struct stat* info = nullptr);

  int Fd() const noexcept { return fd_; }
  bool IsOpen() const noexcept { return fd_ >= 0; }

  // Reads up to `count` bytes, retrying short reads until end of file; returns what arrived.
  std::size_t ReadUpTo(void* into, std::size_t count);
  // EReadError unless all bytes arrive; positional reads leave the file position alone.
  void ReadExactlyAt(void* into, std::size_t count, std::uint64_t offset);

  // Writes the parts in order, any number of them; EWriteError unless every byte leaves. Short
  // writes are continued, which changes the parts' iov_base and iov_len.
  void WriteExactly(iovec* parts, int partCount);
  // Writes `count` bytes at `offset`, leaving the file position alone; EWriteError unless every
  // byte leaves (a full disk: SystemError() is ENOSPC).
  void WriteExactlyAt(const void* from, std::size_t count, std::uint64_t offset);

  // Flushes the file's data and metadata to the device (fsync); EWriteError when that fails.
  void Sync();

  // For a new file that nobody else writes: from now on each WriteExactly first reserves the disk
  // space of all its bytes (fallocate), so a full disk, a quota or a file-size limit stops it
  // before the first byte, and files written side by side each get space in one piece. Where
  // the file system cannot reserve, the bytes are written all the same.
  void ReserveBeforeWriting() noexcept { reserve_ = true; }

  // Closes now; a failing close (delayed write errors) raises EWriteError.
  void Close();

 private:
  int fd_ = -1;
  bool reserve_ = false;
};

// Steps `parts` and `partCount` past the first `written` bytes (at most what the parts hold):
// parts written whole and the empty parts after them are dropped, a part written in part keeps
// its tail.
void SkipWritten(iovec*& parts, int& partCount, std::size_t written);

}  // namespace base
