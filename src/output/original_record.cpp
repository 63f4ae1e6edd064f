#include "output/original_record.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <sstream>

#include "base/errors.h"
#include "base/memory.h"
#include "base/text.h"
#include "output/cache_files.h"
#include "output/temp_file.h"

namespace output {
namespace {

constexpr std::size_t SamplePart = 64 << 10;
constexpr std::size_t HashPiece = 1 << 20;
constexpr std::size_t LargestRecord = 64 << 20;  // a grace list of millions of ranges
constexpr const char* FirstLine = "morvextexture original record 1";

// Eight bytes at a time, each word mixed in by a multiply: fast enough that hashing a catalogue
// costs a fraction of reading it. The bytes are assembled, so the hash is the same on any host.
class THasher {
 public:
  void Add(const std::uint8_t* p, std::size_t n) {
    for (; n > 0; ++p, --n) {
      word_ |= std::uint64_t{*p} << (8 * filled_);
      if (++filled_ == 8) Mix();
    }
  }
  std::uint64_t Finish() {
    if (filled_ > 0) Mix();
    std::uint64_t h = state_ ^ count_;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return h;
  }

 private:
  void Mix() {
    state_ = (state_ ^ word_) * 0x100000001B3ull;
    state_ = (state_ << 29) | (state_ >> 35);
    count_ += filled_;
    word_ = 0;
    filled_ = 0;
  }
  std::uint64_t state_ = 0xCBF29CE484222325ull;
  std::uint64_t word_ = 0;
  std::uint64_t count_ = 0;
  unsigned filled_ = 0;
};

void HashRange(base::TFile& file, std::uint64_t offset, std::uint64_t length, THasher& hasher,
               std::vector<std::uint8_t>& buffer) {
  while (length > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    file.ReadExactlyAt(buffer.data(), piece, offset);
    hasher.Add(buffer.data(), piece);
    offset += piece;
    length -= piece;
  }
}

std::string Text(const TOriginalRecord& r) {
  std::ostringstream out;
  out << FirstLine << "\n";
  out << "catalogue " << r.Catalogue.Size << " " << r.Catalogue.Hash << "\n";
  out << "data " << r.DataLength << " " << r.Data.Device << " " << r.Data.Inode << " "
      << r.DataSample << "\n";
  out << "written " << r.Written.Size << " " << r.Written.Hash << " " << r.WrittenSize << " "
      << r.WrittenModifiedNs << "\n";
  out << "pending " << (r.Pending ? 1 : 0) << "\n";
  if (r.Renaming) out << "renaming " << r.Renaming->Size << " " << r.Renaming->Hash << "\n";
  for (const TByteRange& g : r.Grace) out << "grace " << g.Offset << " " << g.Length << "\n";
  out << "end\n";
  return out.str();
}

// A record as Text writes it; nothing for anything else.
std::optional<TOriginalRecord> Parse(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != FirstLine) return std::nullopt;
  TOriginalRecord r;
  int seen = 0;  // bits of the lines that must be there
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    bool ok = true;
    if (key == "catalogue") {
      ok = static_cast<bool>(words >> r.Catalogue.Size >> r.Catalogue.Hash);
      seen |= 1;
    } else if (key == "data") {
      std::uint64_t device = 0, inode = 0;
      ok = static_cast<bool>(words >> r.DataLength >> device >> inode >> r.DataSample);
      r.Data = {static_cast<dev_t>(device), static_cast<ino_t>(inode)};
      seen |= 2;
    } else if (key == "written") {
      ok = static_cast<bool>(words >> r.Written.Size >> r.Written.Hash >> r.WrittenSize >>
                             r.WrittenModifiedNs);
      seen |= 4;
    } else if (key == "pending") {
      int pending = 0;
      ok = static_cast<bool>(words >> pending) && (pending == 0 || pending == 1);
      r.Pending = pending == 1;
      seen |= 8;
    } else if (key == "renaming") {
      TDigest d;
      ok = static_cast<bool>(words >> d.Size >> d.Hash);
      r.Renaming = d;
    } else if (key == "grace") {
      TByteRange g;
      ok = static_cast<bool>(words >> g.Offset >> g.Length) && g.End() >= g.Offset;
      base::SizeTo([&] { r.Grace.push_back(g); });
    } else if (key == "end") {
      return seen == 15 && in.peek() == std::char_traits<char>::eof() ? std::optional(r)
                                                                      : std::nullopt;
    } else {
      ok = false;
    }
    std::string rest;
    if (!ok || words >> rest) return std::nullopt;
  }
  return std::nullopt;  // cut short: no "end"
}

}  // namespace

std::string BackupPathOf(const std::string& target) { return target + ".orig"; }
std::string RecordPathOf(const std::string& target) { return target + ".orig.record"; }

TDigest DigestOf(base::TFile& file, std::uint64_t size) {
  std::vector<std::uint8_t> buffer;
  base::SizeTo([&] {
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, HashPiece)) + 1);
  });
  THasher hasher;
  HashRange(file, 0, size, hasher, buffer);
  return {size, hasher.Finish()};
}

std::uint64_t SampleOf(base::TFile& data, std::uint64_t length) {
  std::vector<std::uint8_t> buffer;
  base::SizeTo([&] { buffer.resize(SamplePart); });
  THasher hasher;
  const std::uint64_t head = std::min<std::uint64_t>(length, SamplePart);
  HashRange(data, 0, head, hasher, buffer);
  const std::uint64_t tail = std::min<std::uint64_t>(length - head, SamplePart);
  HashRange(data, length - tail, tail, hasher, buffer);
  const std::uint64_t size = length;
  std::array<std::uint8_t, 8> bytes{};
  for (int k = 0; k < 8; ++k) bytes[k] = static_cast<std::uint8_t>(size >> (8 * k));
  hasher.Add(bytes.data(), bytes.size());
  return hasher.Finish();
}

std::int64_t ModifiedNs(const struct stat& status) noexcept {
  return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

std::optional<TOriginalRecord> ReadRecord(const std::string& path) {
  base::TFile file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!file.IsOpen()) {
    if (errno == ENOENT || errno == ELOOP) return std::nullopt;
    throw base::EFOpenError(path, errno);
  }
  struct stat st;
  if (::fstat(file.Fd(), &st) != 0) throw base::EFOpenError(path, errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > LargestRecord) {
    return std::nullopt;
  }
  std::string text;
  base::SizeTo([&] { text.resize(static_cast<std::size_t>(st.st_size)); });
  if (!text.empty()) file.ReadExactlyAt(text.data(), text.size(), 0);
  return Parse(text);
}

int TryWriteRecord(const std::string& path, const TOriginalRecord& record) {
  const std::string text = Text(record);
  const base::TFile folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.IsOpen()) return errno;
  TTempFile temp = TTempFile::Create(folder.Fd());
  if (!temp.IsOpen()) return errno;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(temp.File().Fd(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(temp.File().Fd()) != 0) return errno;
  if (!temp.RenameOver(NameOf(path))) return errno;
  return TrySyncFolder(folder);
}

void WriteRecord(const std::string& path, const TOriginalRecord& record) {
  if (const int error = TryWriteRecord(path, record)) throw base::EWriteError(error);
}

}  // namespace output
