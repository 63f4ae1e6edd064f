/*
 * Makes batches of fixture textures, turns a folder tree into one comparable string and keeps a
 * hanging body from blocking the test run. The mixed batch and its expected messages are built by
 * the same function from a fixed seed, which is what keeps the two lists in step.
 */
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

namespace testing_support {
namespace {

std::string RandomBytes(std::mt19937& random, std::size_t count) {
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

struct TMixedBatch {
  std::vector<TFixtureTexture> Textures;
  std::vector<std::string> Errors;
};

TMixedBatch MakeMixedBatch() {
  // mt19937 yields the same numbers for a seed everywhere, so the two public functions can each
  // build the batch anew and still agree index by index. An added or dropped draw changes the
  // textures that follow.
  std::mt19937 random(20261220);
  TMixedBatch batch;
  for (int k = 0; k < 240; ++k) {
    TFixtureTexture e;
    std::string error;
    // Kinds 0 to 3 of 12 stay at the root: k = 7 gives "t7" or "folder2/t7".
    const int kind = static_cast<int>(random() % 12);
    e.Name = kind < 4 ? "t" + std::to_string(k)
                      : "folder" + std::to_string(k % 5) + "/t" + std::to_string(k);
    e.Format = (random() & 1) ? FormatDXT1 : FormatDXT5;
    // Pictures of 256 x 256 and more are exported ahead by the workers, smaller ones in turn.
    const std::uint16_t sizes[] = {4, 8, 12, 16, 64, 6, 256, 256, 512};
    e.Width = sizes[random() % 9];
    // Narrow pictures draw from the first six sizes only, so a height of 256 comes with a width of
    // 256 or 512.
    e.Height = e.Width >= 256 ? 256 : sizes[random() % 6];
    // Counts whole blocks, rounding down: 6 x 12 in DXT1 is 1 * 3 * 8 = 24 bytes.
    e.Blocks =
        RandomBytes(random, std::size_t{e.Width / 4u} * (e.Height / 4u) * BlockBytes(e.Format));
    switch (random() % 16) {
      case 0:
        e.Fault = TPayloadFault::WrongHeader;
        error = "Wrong header: DA78";
        break;
      case 1:
        e.Fault = TPayloadFault::BadDeflate;
        error = "data error";
        break;
      case 2:
        e.Format = 0x206;
        error = "Unsupported format(206)";
        break;
      case 3:
        // The stream still inflates without fault but holds half of what the picture needs, so
        // reading fails, not inflating.
        e.Blocks.resize(e.Blocks.size() / 2);
        if (!e.Blocks.empty()) error = "Stream read error";
        break;
      case 4:
        e.Name = "../outside" + std::to_string(k);
        break;
      case 5:  // one block of one colour each; the last of them must own dup.tga
        // k stays below 240, so each duplicate has its own colour and the file shows which one
        // wrote it.
        e = Solid("dup", static_cast<std::uint16_t>(0x8000 | k));
        break;
      case 6:
        e.HasFragment = false;
        break;
      default:
        break;
    }
    if (e.Name.rfind("../", 0) == 0) error = "Unable to open file \"" + e.Name + ".tga\"";
    batch.Textures.push_back(e);
    batch.Errors.push_back(error);
  }
  return batch;
}

}  // namespace

std::vector<TFixtureTexture> MixedBatch() { return MakeMixedBatch().Textures; }

std::vector<std::string> MixedBatchErrors() { return MakeMixedBatch().Errors; }

std::vector<TFixtureTexture> SolidBatch(int count, std::uint16_t size, const std::string& prefix) {
  std::vector<TFixtureTexture> textures;
  for (int k = 0; k < count; ++k) {
    textures.push_back(
        Solid(prefix + std::to_string(k), static_cast<std::uint16_t>(0x8000 + k), size, size));
  }
  return textures;
}

std::string Tree(const std::string& root) {
  std::vector<std::string> rows;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string().substr(root.size());
    // lstat describes a symlink itself; it gets a " file " row without bytes. Modes print in
    // decimal, 0644 as 420.
    struct stat st;
    ::lstat(entry.path().c_str(), &st);
    std::string row =
        path + (S_ISDIR(st.st_mode) ? " dir " : " file ") + std::to_string(st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) row += " " + ReadFileBytes(entry.path().string());
    rows.push_back(row);
  }
  // Directory iteration has no fixed order.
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
    // "left: 12 minutes" becomes "left: M minutes". Without a following " minutes" the search
    // resumes right after the mark, so it still moves on.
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
    // The predicate covers spurious wakeups and a body that finishes before the wait begins.
    if (!done.wait_for(lock, limit, [&] { return finished; })) {
      std::fprintf(stderr, "FAILED: %s did not finish within %lld s\n", what.c_str(),
                   static_cast<long long>(limit.count()));
      std::fflush(stderr);
      ::_exit(1);
    }
  });
  // Runs on the caller's thread and must not throw: unwinding would destroy the joinable watchdog
  // and terminate the process.
  body();
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
  }
  done.notify_one();
  watchdog.join();
}

}  // namespace testing_support
