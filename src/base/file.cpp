#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>

#include "base/errors.h"

namespace base {

TFile::~TFile() {
  if (fd_ >= 0) ::close(fd_);
}

TFile TFile::OpenForReading(const std::string& path, struct stat* info) {
  TFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.IsOpen()) throw EFOpenError(path, errno);
  struct stat st;
  if (::fstat(file.fd_, &st) != 0) throw EFOpenError(path, errno);
  // Linux opens a directory for reading without complaint; it is still no file.
  if (S_ISDIR(st.st_mode)) throw EFOpenError(path);
  if (info != nullptr) *info = st;
  return file;
}

std::size_t TFile::ReadUpTo(void* into, std::size_t count) {
  auto* at = static_cast<std::uint8_t*>(into);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd_, at + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EReadError(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void TFile::ReadExactlyAt(void* into, std::size_t count, std::uint64_t offset) {
  auto* at = static_cast<std::uint8_t*>(into);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd_, at + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EReadError(errno);
    if (n == 0) throw EReadError();  // end of file: no call failed
    done += static_cast<std::size_t>(n);
  }
}

namespace {

// Reserves `count` bytes from the file's position on. Only a shortage is an error here, the one
// the writes would meet; a file system that cannot reserve (EOPNOTSUPP), or a file that is none
// (a pipe, a device), is written as it is.
void Reserve(int fd, std::size_t count) {
  if (count == 0) return;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return;
  int result;
  do {
    result = ::fallocate(fd, 0, at, static_cast<off_t>(count));
  } while (result != 0 && errno == EINTR);
  if (result != 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
    throw EWriteError(errno);
}

}  // namespace

void TFile::WriteExactly(iovec* parts, int partCount) {
  if (reserve_) {
    std::size_t total = 0;
    for (int k = 0; k < partCount; ++k) total += parts[k].iov_len;
    Reserve(fd_, total);
  }
  SkipWritten(parts, partCount, 0);  // a writev of empty parts alone returns 0, as if it failed
  while (partCount > 0) {
    ssize_t n = ::writev(fd_, parts, std::min(partCount, IOV_MAX));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EWriteError(errno);
    if (n == 0) throw EWriteError();  // nothing taken, and no errno to tell why
    SkipWritten(parts, partCount, static_cast<std::size_t>(n));
  }
}

void TFile::WriteExactlyAt(const void* from, std::size_t count, std::uint64_t offset) {
  const auto* at = static_cast<const std::uint8_t*>(from);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(fd_, at + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EWriteError(errno);
    if (n == 0) throw EWriteError();  // nothing taken, and no errno to tell why
    done += static_cast<std::size_t>(n);
  }
}

void TFile::Sync() {
  if (::fsync(fd_) != 0) throw EWriteError(errno);
}

void SkipWritten(iovec*& parts, int& partCount, std::size_t written) {
  while (partCount > 0 && written >= parts->iov_len) {
    written -= parts->iov_len;
    ++parts;
    --partCount;
  }
  assert(written == 0 || partCount > 0);
  if (written > 0) {
    parts->iov_base = static_cast<std::uint8_t*>(parts->iov_base) + written;
    parts->iov_len -= written;
  }
}

void TFile::Close() {
  if (fd_ < 0) return;
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) throw EWriteError(errno);
}

}  // namespace base
