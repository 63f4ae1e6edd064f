// The least work the tool's jobs can take, as a yardstick for it:
//
//   morvex_bench_floor export [--plain|--reopen] CATALOGUE DATA   into the current directory
//   morvex_bench_floor inflate CATALOGUE DATA             every payload inflated on all cores
//   morvex_bench_floor write [--dds] CATALOGUE DATA       every TGA (DDS) written on all cores
//   morvex_bench_floor list CATALOGUE                    the -l lines to standard output
//   morvex_bench_floor read FILE                         one read of the whole file
//   morvex_bench_floor load CATALOGUE                    that read and a parse into the records
//                                                        the tool keeps (name, sizes, fragments)
//
// export reads the payload of each entry with one pread, inflates it into a reused buffer and
// writes a file of the TGA's size (18 + 4*W*H bytes) the way the tool does: a look at what
// stands at the target (a safe replacement keeps a file's mode and must not write over a
// directory or a device), a temporary file beside it, one writev, close, rename. It does not decode
// the blocks, and it keeps every buffer and descriptor across textures. --plain opens the target
// with O_TRUNC and writes it with one write instead, to show what the safe replacement costs;
// --reopen opens (and fstats, and closes) the data file for every texture, as the tool's fetch
// does, to show what that costs.
//
// inflate is the floor of a DDS export (the payload inflated, a header and one write): every
// payload read with one pread and inflated, by one thread per core the process may run on, each
// taking the next entry; nothing is written.
//
// write is the floor of a TGA export on many cores: the same threads each read, inflate and decode
// an entry with the tool's block decoders and write the tool's bytes into the current directory
// with no safety at all: open with O_TRUNC, one writev, close, in whatever order the threads
// finish. Only what the kernel does for the files is left to compare with. --dds writes each
// payload as the tool's DDS file instead (its header and blocks by the tool's writer), the same
// way.

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/file.h"
#include "image/dds.h"
#include "image/dxt.h"

namespace {

struct TEntry {
  std::string Name;
  std::uint16_t Format = 0, Width = 0, Height = 0;
  std::uint32_t Offset = 0, PackedSize = 0, UnpackedSize = 0;
};

std::vector<char> ReadWhole(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) throw std::runtime_error(std::string("open ") + path);
  std::vector<char> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error(std::string("read ") + path);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

class TCursor {
 public:
  explicit TCursor(const std::vector<char>& bytes) : at_(bytes.data()), end_(at_ + bytes.size()) {}
  const char* Take(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) throw std::runtime_error("short catalogue");
    const char* p = at_;
    at_ += n;
    return p;
  }
  std::uint32_t Le32() { return base::GetLe32(reinterpret_cast<const std::uint8_t*>(Take(4))); }
  std::uint16_t Le16() { return base::GetLe16(reinterpret_cast<const std::uint8_t*>(Take(2))); }

 private:
  const char* at_;
  const char* end_;
};

std::vector<TEntry> ReadCatalogue(const char* path) {
  const std::vector<char> bytes = ReadWhole(path);
  TCursor in(bytes);
  const std::uint32_t count = in.Le32();
  std::vector<TEntry> entries(count);
  for (TEntry& e : entries) {
    const std::uint32_t length = in.Le32();
    e.Name.assign(in.Take(length), length);
    e.Format = in.Le16();
    e.Width = in.Le16();
    e.Height = in.Le16();
    const std::uint32_t fragments = in.Le32();
    for (std::uint32_t k = 0; k < fragments; ++k) {
      in.Take(1);
      const std::uint32_t offset = in.Le32(), packed = in.Le32(), unpacked = in.Le32();
      if (k != 0) continue;
      e.Offset = offset;
      e.PackedSize = packed;
      e.UnpackedSize = unpacked;
    }
  }
  return entries;
}

// The records the tool keeps of every entry: its name, its three fields and all its fragments.
struct TFragmentRecord {
  std::uint32_t Offset, PackedSize, UnpackedSize;
};
struct TRecord {
  std::string Name;
  std::uint16_t Format = 0, Width = 0, Height = 0;
  std::vector<TFragmentRecord> Fragments;
};

std::size_t Load(const char* path) {
  const std::vector<char> bytes = ReadWhole(path);
  TCursor in(bytes);
  std::vector<TRecord> records(in.Le32());
  for (TRecord& r : records) {
    const std::uint32_t length = in.Le32();
    r.Name.assign(in.Take(length), length);
    r.Format = in.Le16();
    r.Width = in.Le16();
    r.Height = in.Le16();
    r.Fragments.resize(in.Le32());
    for (TFragmentRecord& f : r.Fragments) {
      in.Take(1);
      f.Offset = in.Le32();
      f.PackedSize = in.Le32();
      f.UnpackedSize = in.Le32();
    }
  }
  return records.size();
}

void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(fd, p, n);
    if (done <= 0) throw std::runtime_error("write");
    p += done;
    n -= static_cast<std::size_t>(done);
  }
}

// Inflates the raw deflate data after the two-byte stream header in `packed` into `unpacked`.
void Inflate(z_stream& stream, const TEntry& e, std::vector<unsigned char>& packed,
             std::vector<unsigned char>& unpacked) {
  unpacked.resize(e.UnpackedSize);
  inflateReset(&stream);
  stream.next_in = packed.data() + 2;
  stream.avail_in = e.PackedSize;
  stream.next_out = unpacked.data();
  stream.avail_out = e.UnpackedSize;
  while (stream.avail_out != 0) {
    const int code = inflate(&stream, Z_NO_FLUSH);
    if (code != Z_OK && !(code == Z_STREAM_END && stream.avail_out == 0)) {
      throw std::runtime_error("inflate " + e.Name);
    }
  }
}

enum class TFloorMode { Safe, Plain, Reopen };

int Export(TFloorMode mode, const char* catalogue, const char* dataPath) {
  const bool plain = mode == TFloorMode::Plain;
  const std::vector<TEntry> entries = ReadCatalogue(catalogue);
  const int data = ::open(dataPath, O_RDONLY | O_CLOEXEC);
  const int folder = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (data < 0 || folder < 0) throw std::runtime_error("open");
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  std::vector<unsigned char> packed, unpacked;
  std::vector<char> file;  // the TGA header, then the pixels, so --plain needs one write
  const std::string tempPrefix = ".morvexfloor-" + std::to_string(::getpid()) + "-";
  unsigned counter = 0;
  for (const TEntry& e : entries) {
    packed.resize(e.PackedSize + 2);
    int from = data;
    if (mode == TFloorMode::Reopen) {
      struct stat info;
      from = ::open(dataPath, O_RDONLY | O_CLOEXEC);
      if (from < 0 || ::fstat(from, &info) != 0) throw std::runtime_error("open data");
    }
    if (::pread(from, packed.data(), packed.size(), e.Offset) !=
        static_cast<ssize_t>(packed.size())) {
      throw std::runtime_error("pread");
    }
    if (from != data) ::close(from);
    Inflate(stream, e, packed, unpacked);
    const std::size_t pixels = std::size_t{4} * e.Width * e.Height;
    if (file.size() < 18 + pixels) file.resize(18 + pixels);  // touched once, then reused
    const std::string target = e.Name + ".tga";
    if (plain) {
      const int fd =
          ::openat(folder, target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) throw std::runtime_error("open " + target);
      WriteAll(fd, file.data(), 18 + pixels);
      if (::close(fd) != 0) throw std::runtime_error("close " + target);
      continue;
    }
    struct stat existing;
    if (::fstatat(folder, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(existing.st_mode)) {
      throw std::runtime_error("not a regular file: " + target);
    }
    const std::string temp = tempPrefix + std::to_string(counter++) + ".tmp";
    const int fd =
        ::openat(folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) throw std::runtime_error("open " + temp);
    iovec parts[2] = {{file.data(), 18}, {file.data() + 18, pixels}};
    // One writev of a regular file takes everything below 2 GiB; a short one is an error here.
    if (::writev(fd, parts, 2) != static_cast<ssize_t>(18 + pixels)) {
      throw std::runtime_error("writev " + temp);
    }
    if (::close(fd) != 0) throw std::runtime_error("close " + temp);
    if (::renameat(folder, temp.c_str(), folder, target.c_str()) != 0) {
      throw std::runtime_error("rename " + target);
    }
  }
  inflateEnd(&stream);
  return 0;
}

// A buffer that grows and is never cleared, as the tool's pictures are not.
class TScratch {
 public:
  image::TColor* Get(std::size_t pixels) {
    if (pixels > size_) {
      bytes_.reset(new unsigned char[pixels * sizeof(image::TColor)]);
      size_ = pixels;
    }
    return reinterpret_cast<image::TColor*>(bytes_.get());
  }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t size_ = 0;
};

// Runs work(entry, unpacked, scratch) for every entry (its payload read and inflated) on one
// thread per core the process may run on, each taking the next entry.
template <typename Work>
int OnAllCores(const char* catalogue, const char* dataPath, Work work) {
  const std::vector<TEntry> entries = ReadCatalogue(catalogue);
  const int data = ::open(dataPath, O_RDONLY | O_CLOEXEC);
  if (data < 0) throw std::runtime_error("open");
  cpu_set_t set;
  unsigned threads = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) threads = CPU_COUNT(&set);
  if (threads == 0) threads = std::thread::hardware_concurrency();
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto run = [&] {
    try {
      z_stream stream{};
      if (inflateInit2(&stream, -15) != Z_OK) throw std::runtime_error("inflateInit2");
      std::vector<unsigned char> packed, unpacked;
      TScratch pixels;
      for (std::size_t i; (i = next++) < entries.size();) {
        const TEntry& e = entries[i];
        packed.resize(e.PackedSize + 2);
        if (::pread(data, packed.data(), packed.size(), e.Offset) !=
            static_cast<ssize_t>(packed.size())) {
          throw std::runtime_error("pread");
        }
        Inflate(stream, e, packed, unpacked);
        work(e, unpacked, pixels);
      }
      inflateEnd(&stream);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      failed = true;
    }
  };
  std::vector<std::thread> pool;
  for (unsigned k = 1; k < threads; ++k) pool.emplace_back(run);
  run();
  for (std::thread& t : pool) t.join();
  return failed ? 1 : 0;
}

int InflateAll(const char* catalogue, const char* dataPath) {
  return OnAllCores(catalogue, dataPath,
                    [](const TEntry&, std::vector<unsigned char>&, TScratch&) {});
}

// Decodes the blocks of `e` bottom row first, as a TGA stores them, and writes the file plainly.
void WriteTgaPlainly(const TEntry& e, std::vector<unsigned char>& blocks, TScratch& scratch) {
  const std::size_t width = e.Width, height = e.Height;
  const std::size_t across = width / 4, down = height / 4;
  const bool dxt1 = e.Format == 0x205;
  if (!dxt1 && e.Format != 0x207) throw std::runtime_error("format of " + e.Name);
  const std::size_t blockBytes = dxt1 ? 8 : 16;
  if (blocks.size() < across * down * blockBytes) throw std::runtime_error("short " + e.Name);
  image::TColor* const pixels = scratch.Get(width * height);
  // Pixels no block covers are 0 in the tool's files.
  if (width % 4 != 0 || height % 4 != 0)
    std::fill(pixels, pixels + width * height, image::TColor());
  const image::TRowDecoder decode = dxt1 ? image::DecodeDXT1Blocks : image::DecodeDXT5Blocks;
  for (std::size_t by = 0; by < down; ++by) {
    image::TColor* top = pixels + (height - 1 - 4 * by) * width;
    decode(blocks.data() + by * across * blockBytes, across, top,
           -static_cast<std::ptrdiff_t>(width), false);
  }
  unsigned char header[18] = {};
  header[2] = 2;
  base::PutLe16(&header[12], e.Width);
  base::PutLe16(&header[14], e.Height);
  header[16] = 32;
  const std::string target = e.Name + ".tga";
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("open " + target);
  const std::size_t bytes = width * height * sizeof(image::TColor);
  iovec parts[2] = {{header, sizeof header}, {pixels, bytes}};
  const auto size = static_cast<ssize_t>(sizeof header + bytes);
  if (::writev(fd, parts, 2) != size) throw std::runtime_error("writev " + target);
  if (::close(fd) != 0) throw std::runtime_error("close " + target);
}

// Writes the payload of `e` as the tool's DDS file, plainly.
void WriteDdsPlainly(const TEntry& e, std::vector<unsigned char>& blocks, TScratch&) {
  const std::string target = e.Name + ".dds";
  base::TFile out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.IsOpen()) throw std::runtime_error("open " + target);
  image::WriteDds(out, e.Format, e.Width, e.Height, blocks.data());
  out.Close();
}

char* PutHex8(char* p, std::uint32_t v) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int k = 7; k >= 0; --k) *p++ = kDigits[(v >> (4 * k)) & 0xF];
  return p;
}

char* PutDecimal(char* p, std::uint32_t v) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

int List(const char* catalogue) {
  const std::vector<TEntry> entries = ReadCatalogue(catalogue);
  std::vector<char> line;
  for (const TEntry& e : entries) {
    line.resize(e.Name.size() + 64);
    char* p = line.data();
    std::memcpy(p, e.Name.data(), e.Name.size());
    p += e.Name.size();
    *p++ = ',';
    *p++ = ' ';
    p = PutDecimal(p, e.Width);
    *p++ = ',';
    *p++ = ' ';
    p = PutDecimal(p, e.Height);
    std::memcpy(p, " - ", 3);
    p = PutHex8(p + 3, e.Format);
    std::memcpy(p, " - ", 3);
    p = PutHex8(p + 3, e.UnpackedSize);
    *p++ = '\r';
    *p++ = '\n';
    WriteAll(1, line.data(), static_cast<std::size_t>(p - line.data()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The tool's heap settings: buffers up to this size stay in the heap once freed.
  ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "export" && argc == 5 && std::strcmp(argv[2], "--plain") == 0) {
      return Export(TFloorMode::Plain, argv[3], argv[4]);
    }
    if (mode == "export" && argc == 5 && std::strcmp(argv[2], "--reopen") == 0) {
      return Export(TFloorMode::Reopen, argv[3], argv[4]);
    }
    if (mode == "export" && argc == 4) return Export(TFloorMode::Safe, argv[2], argv[3]);
    if (mode == "inflate" && argc == 4) return InflateAll(argv[2], argv[3]);
    if (mode == "write" && argc == 4) return OnAllCores(argv[2], argv[3], WriteTgaPlainly);
    if (mode == "write" && argc == 5 && std::strcmp(argv[2], "--dds") == 0) {
      return OnAllCores(argv[3], argv[4], WriteDdsPlainly);
    }
    if (mode == "list" && argc == 3) return List(argv[2]);
    if (mode == "load" && argc == 3) {
      std::printf("%zu\n", Load(argv[2]));
      return 0;
    }
    if (mode == "read" && argc == 3) {
      // The size printed keeps the read from being optimised away.
      std::printf("%zu\n", ReadWhole(argv[2]).size());
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: %s export [--plain|--reopen] CATALOGUE DATA | inflate CATALOGUE DATA | "
               "write [--dds] CATALOGUE DATA | list CATALOGUE | read FILE | load CATALOGUE\n",
               argv[0]);
  return 2;
}
