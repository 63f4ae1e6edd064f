// The export of all textures runs on worker threads; everything a user can observe must be what a
// run on one thread gives.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cache_writer.h"
#include "support/bytes.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

using cachegen::TPayloadFault;
using testing_support::Le16;
using testing_support::RunOptions;
using testing_support::RunTool;
using testing_support::TempDir;
using testing_support::ToolResult;

struct TBatchEntry {
  std::string Name;
  std::uint16_t Format = 0x205;
  std::uint16_t Width = 4;
  std::uint16_t Height = 4;
  std::string Blocks;
  TPayloadFault Fault = TPayloadFault::None;
  bool HasFragment = true;
  std::string Error;  // the message its export must fail with, empty when it succeeds
};

// Writes the default catalogue and data file of `entries` into `dir`.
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

// Every path below `root` with its kind, permission bits and bytes, in name order.
std::string Tree(const std::string& root) {
  std::vector<std::string> rows;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string().substr(root.size());
    struct stat st;
    ::lstat(entry.path().c_str(), &st);
    std::string row =
        path + (S_ISDIR(st.st_mode) ? " dir " : " file ") + std::to_string(st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) row += " " + testing_support::ReadFileBytes(entry.path().string());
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

std::string RandomBytes(std::mt19937& random, std::size_t count) {
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Many textures: good ones of several sizes in both formats, in folders and not, duplicates, and
// among them every kind of failure a batch goes on after.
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
        e.Fault = TPayloadFault::WrongHeader;
        e.Error = "Wrong header: DA78";
        break;
      case 1:
        e.Fault = TPayloadFault::BadDeflate;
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

TEST(BatchTest, ManyThreadsWriteWhatOneThreadWrites) {
  const std::vector<TBatchEntry> entries = MixedBatch();
  std::string expectedErr;
  std::string expectedOut;
  int lastDup = -1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const int n = static_cast<int>(entries.size());
    expectedOut += std::to_string(i + 1) + " out of " + std::to_string(n) + "(" +
                   std::to_string(static_cast<int>(i) * 100 / (n - 1)) +
                   " %) Approx time left: M minutes\r\n";
    if (!entries[i].HasFragment) continue;
    if (!entries[i].Error.empty()) {
      expectedErr += "Error while exporting(" + entries[i].Name + "): " + entries[i].Error + "\r\n";
    } else if (entries[i].Name == "dup") {
      lastDup = static_cast<int>(i);
    }
  }
  ASSERT_GE(lastDup, 0);
  ASSERT_FALSE(expectedErr.empty());

  TempDir oneThread;
  TempDir manyThreads;
  std::filesystem::create_directory(oneThread / "work");
  std::filesystem::create_directory(manyThreads / "work");
  WriteBatch(oneThread, entries);
  WriteBatch(manyThreads, entries);
  const std::vector<std::string> args = {"-h", "../texture.cache.hdr.rtc", "-d",
                                         "../texture.cache.data.rtc", "-a"};
  RunOptions pinned;
  pinned.OneCore = true;
  const ToolResult one = RunTool(args, oneThread / "work", pinned);
  const ToolResult many = RunTool(args, manyThreads / "work");

  EXPECT_EQ(expectedOut, WithoutMinutes(many.Out));
  EXPECT_EQ(expectedErr, many.Err);
  EXPECT_EQ(1, many.Status);
  EXPECT_EQ(WithoutMinutes(one.Out), WithoutMinutes(many.Out));
  EXPECT_EQ(one.Err, many.Err);
  EXPECT_EQ(one.Status, many.Status);
  const std::string tree = Tree(manyThreads / "work");
  EXPECT_EQ(Tree(oneThread / "work"), tree);
  EXPECT_EQ(std::string::npos, tree.find(".morvextexture-")) << "a temporary file was left";
  EXPECT_FALSE(std::filesystem::exists(manyThreads / "outside0.tga"));

  // The last texture of a shared name wins: its colour is 0x8000 | its index, in 5:6:5.
  const std::string dup = testing_support::ReadFileBytes(manyThreads / "work/dup.tga");
  ASSERT_EQ(18u + 64u, dup.size());
  const unsigned color = 0x8000u | static_cast<unsigned>(lastDup);
  const std::string pixel = {static_cast<char>((color & 0x1F) << 3),
                             static_cast<char>(((color >> 5) & 0x3F) << 2),
                             static_cast<char>((color >> 11) << 3), static_cast<char>(0xFF)};
  EXPECT_EQ(pixel, dup.substr(18, 4));

  // Once more over stale files of the same names, with few descriptors to spare: every file is
  // replaced, as on one thread, and work ahead never takes the descriptors an export in turn needs.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(manyThreads / "work")) {
    if (entry.is_regular_file()) std::ofstream(entry.path(), std::ios::trunc) << "stale";
  }
  RunOptions fewDescriptors;
  fewDescriptors.LimitResource = RLIMIT_NOFILE;
  fewDescriptors.Limit = 40;
  const ToolResult again = RunTool(args, manyThreads / "work", fewDescriptors);
  EXPECT_EQ(WithoutMinutes(one.Out), WithoutMinutes(again.Out));
  EXPECT_EQ(one.Err, again.Err);
  EXPECT_EQ(one.Status, again.Status);
  EXPECT_EQ(Tree(oneThread / "work"), Tree(manyThreads / "work"));
}

TEST(BatchTest, AnUncaughtErrorLeavesNothingOfTheLaterTexturesBehind) {
  // Standard error is closed, so the error line of the failing texture cannot be written and the
  // run ends there; the workers may have run far ahead by then.
  std::vector<TBatchEntry> entries;
  const int failing = 40;
  for (int k = 0; k < 200; ++k) {
    TBatchEntry e;
    e.Name = (k < failing ? "early/t" : "late/t") + std::to_string(k);
    e.Format = 0x205;
    e.Width = 256;  // large enough for the workers to export it ahead
    e.Height = 256;
    e.Blocks = std::string(64 * 64 * 8, static_cast<char>(k));
    if (k == failing) e.Fault = TPayloadFault::WrongHeader;
    entries.push_back(e);
  }
  TempDir dir;
  WriteBatch(dir, entries);
  RunOptions closed;
  closed.Err = testing_support::TSink::Closed;
  const ToolResult result = RunTool({"-a"}, dir.Path(), closed);

  EXPECT_EQ(217, result.Status);
  EXPECT_NE(std::string::npos, result.Out.find("EInOutError: Bad file descriptor"));
  for (int k = 0; k < failing; ++k) {
    EXPECT_TRUE(dir.Exists("early/t" + std::to_string(k) + ".tga")) << k;
  }
  EXPECT_FALSE(dir.Exists("late")) << "a folder was made for a texture after the failing one";
  EXPECT_EQ("early texture.cache.data.rtc texture.cache.hdr.rtc", dir.Listing());
  EXPECT_EQ(std::string::npos, Tree(dir.Path()).find(".morvextexture-"));
}

}  // namespace
