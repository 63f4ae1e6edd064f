#include "support/batch_scene.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "support/bytes.h"

namespace testing_support {

void WriteBatch(const TempDir& dir, const std::vector<TBatchEntry>& entries) {
  cachegen::TDataFileBuilder data;
  std::vector<cachegen::TEntryRecord> records;
  for (const TBatchEntry& e : entries) {
    cachegen::TEntryRecord record;
    record.Name = e.Name;
    record.Format = e.Format;
    record.Width = e.Width;
    record.Height = e.Height;
    if (e.HasFragment) record.Fragments.push_back(data.AddPayload(e.Blocks, 6, e.Fault));
    records.push_back(record);
  }
  cachegen::WriteFile(dir / "texture.cache.hdr.rtc", cachegen::EncodeCatalogue(records));
  cachegen::WriteFile(dir / "texture.cache.data.rtc", data.Bytes());
}

namespace {

std::string RandomBytes(std::mt19937& random, std::size_t count) {
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

}  // namespace

std::vector<TBatchEntry> MixedBatch() {
  std::mt19937 random(20261220);
  std::vector<TBatchEntry> entries;
  for (int k = 0; k < 240; ++k) {
    TBatchEntry e;
    const int kind = static_cast<int>(random() % 12);
    e.Name = kind < 4 ? "t" + std::to_string(k)
                      : "folder" + std::to_string(k % 5) + "/t" + std::to_string(k);
    e.Format = (random() & 1) ? 0x205 : 0x207;
    // Pictures of 256 x 256 and more are exported ahead by the workers, smaller ones in turn.
    const std::uint16_t sizes[] = {4, 8, 12, 16, 64, 6, 256, 256, 512};
    e.Width = sizes[random() % 9];
    e.Height = e.Width >= 256 ? 256 : sizes[random() % 6];
    const std::size_t blockBytes = e.Format == 0x205 ? 8 : 16;
    e.Blocks = RandomBytes(random, std::size_t{e.Width / 4u} * (e.Height / 4u) * blockBytes);
    switch (random() % 16) {
      case 0:
        e.Fault = cachegen::TPayloadFault::WrongHeader;
        e.Error = "Wrong header: DA78";
        break;
      case 1:
        e.Fault = cachegen::TPayloadFault::BadDeflate;
        e.Error = "data error";
        break;
      case 2:
        e.Format = 0x206;
        e.Error = "Unsupported format(206)";
        break;
      case 3:
        e.Blocks.resize(e.Blocks.size() / 2);
        if (!e.Blocks.empty()) e.Error = "Stream read error";
        break;
      case 4:
        e.Name = "../outside" + std::to_string(k);
        break;
      case 5:  // one block of one colour each; the last of them must own dup.tga
        e.Name = "dup";
        e.Format = 0x205;
        e.Width = e.Height = 4;
        e.Blocks = Le16(static_cast<std::uint16_t>(0x8000 | k)) + Le16(0) + std::string(4, '\0');
        break;
      case 6:
        e.HasFragment = false;
        break;
      default:
        break;
    }
    if (e.Name.rfind("../", 0) == 0) e.Error = "Unable to open file \"" + e.Name + ".tga\"";
    entries.push_back(e);
  }
  return entries;
}

std::vector<TBatchEntry> SolidBatch(int count, std::uint16_t size, const std::string& prefix) {
  std::vector<TBatchEntry> entries;
  for (int k = 0; k < count; ++k) {
    TBatchEntry e;
    e.Name = prefix + std::to_string(k);
    e.Width = e.Height = size;
    const std::string block =
        Le16(static_cast<std::uint16_t>(0x8000 + k)) + Le16(0) + std::string(4, '\0');
    for (int b = 0; b < size / 4 * (size / 4); ++b) e.Blocks += block;
    entries.push_back(e);
  }
  return entries;
}

std::string Tree(const std::string& root) {
  std::vector<std::string> rows;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string().substr(root.size());
    struct stat st;
    ::lstat(entry.path().c_str(), &st);
    std::string row =
        path + (S_ISDIR(st.st_mode) ? " dir " : " file ") + std::to_string(st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) row += " " + ReadFileBytes(entry.path().string());
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& row : rows) out += row + "\n";
  return out;
}

std::string WithoutMinutes(const std::string& text) {
  std::string out;
  const std::string mark = "left: ";
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(mark, from)) != std::string::npos;) {
    const std::size_t digits = text.find(" minutes", at);
    out += text.substr(from, at - from) + mark + "M";
    from = digits == std::string::npos ? at + mark.size() : digits;
  }
  return out + text.substr(from);
}

void RunWithin(std::chrono::seconds limit, const std::string& what,
               const std::function<void()>& body) {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!done.wait_for(lock, limit, [&] { return finished; })) {
      std::fprintf(stderr, "FAILED: %s did not finish within %lld s\n", what.c_str(),
                   static_cast<long long>(limit.count()));
      std::fflush(stderr);
      ::_exit(1);
    }
  });
  body();
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
  }
  done.notify_one();
  watchdog.join();
}

}  // namespace testing_support
