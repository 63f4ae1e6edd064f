#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"

// The record beside CATALOGUE.orig: what an undo needs besides the original catalogue's bytes
// (the data file's original length and what tells both originals from later files), what the
// tool last wrote into the cache, and the bytes a reader of the previous round's catalogue may
// still read. A small text file, CATALOGUE.orig.record, written as a synced temporary file
// renamed over the name, the folder synced after.
//
// Identity is cheap on purpose, so that a restore costs milliseconds whatever the data file's
// size: the catalogue (a few megabytes at most) is hashed whole; the data file is known by its
// inode (it is written in place, never replaced; the device is noted but not compared, as a mount
// may give it another number), its size, its modification time and a hash of its first and last
// 64 KiB below the original length, bytes no update ever writes.
// The change time is left out: a hard link or a chmod moves it without changing a byte.
namespace output {

// A whole file, by size and hash.
struct TDigest {
  std::uint64_t Size = 0;
  std::uint64_t Hash = 0;
  friend bool operator==(const TDigest& a, const TDigest& b) noexcept {
    return a.Size == b.Size && a.Hash == b.Hash;
  }
  friend bool operator!=(const TDigest& a, const TDigest& b) noexcept { return !(a == b); }
};

// A run of bytes of the data file.
struct TByteRange {
  std::uint64_t Offset = 0;
  std::uint64_t Length = 0;
  std::uint64_t End() const noexcept { return Offset + Length; }
};

struct TOriginalRecord {
  TDigest Catalogue;              // the original catalogue, as CATALOGUE.orig holds it
  std::uint64_t DataLength = 0;   // the original data file's length
  base::TFileId Data;             // the data file, written in place
  std::uint64_t DataSample = 0;   // SampleOf(data, DataLength)
  TDigest Written;                // the catalogue the tool last renamed into place
  std::uint64_t WrittenSize = 0;  // the data file's size and modification time after that
  std::int64_t WrittenModifiedNs = 0;
  // An update may have written into the data file since Written*: its size and time may differ.
  bool Pending = false;
  // The catalogue an update is about to rename into place, once its bytes are on the device.
  std::optional<TDigest> Renaming;
  // What the catalogue before the one in place named past DataLength: a reader that loaded it
  // may still read there, so it is not free.
  std::vector<TByteRange> Grace;
};

// The names beside the catalogue `target`: CATALOGUE.orig and CATALOGUE.orig.record.
std::string BackupPathOf(const std::string& target);
std::string RecordPathOf(const std::string& target);

// The digest of the first `size` bytes of `file`; EReadError when it ends early.
TDigest DigestOf(base::TFile& file, std::uint64_t size);

// A hash of the data file's first and last 64 KiB below `length` (fewer when it is shorter);
// EReadError when it ends early.
std::uint64_t SampleOf(base::TFile& data, std::uint64_t length);

// Nanoseconds of a status's modification time.
std::int64_t ModifiedNs(const struct stat& status) noexcept;

// The record at `path`: nothing when no file stands there or it does not read as a record (a
// broken record is no record). EFOpenError for a failure other than a missing file.
std::optional<TOriginalRecord> ReadRecord(const std::string& path);

// Puts `record` at `path`: a temporary file beside it, synced, renamed over it, the folder synced.
// EWriteError with the errno of the step that failed; what stood at `path` then stays.
void WriteRecord(const std::string& path, const TOriginalRecord& record);

// The same; returns the errno of the step that failed, or 0.
int TryWriteRecord(const std::string& path, const TOriginalRecord& record);

}  // namespace output
