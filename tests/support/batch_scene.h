#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cache_writer.h"
#include "support/temp_dir.h"

// Caches for the export of all textures, and what a batch leaves on disk.
namespace testing_support {

struct TBatchEntry {
  std::string Name;
  std::uint16_t Format = 0x205;
  std::uint16_t Width = 4;
  std::uint16_t Height = 4;
  std::string Blocks;
  cachegen::TPayloadFault Fault = cachegen::TPayloadFault::None;
  bool HasFragment = true;
  std::string Error;  // the message its export must fail with, empty when it succeeds
};

// Writes the catalogue and data file of `entries` into `dir` under their default names.
void WriteBatch(const TempDir& dir, const std::vector<TBatchEntry>& entries);

// Many textures: good ones of several sizes in both formats, in folders and not, duplicates, and
// among them every kind of failure a batch goes on after.
std::vector<TBatchEntry> MixedBatch();

// `count` DXT1 textures of `size` x `size` pixels, each in one colour, named prefix + index.
std::vector<TBatchEntry> SolidBatch(int count, std::uint16_t size, const std::string& prefix);

// Every path below `root` with its kind, permission bits and bytes, in name order.
std::string Tree(const std::string& root);

// Progress lines with their minutes replaced by "M".
std::string WithoutMinutes(const std::string& text);

// Runs `body`; if it has not returned after `limit`, reports `what` and ends the test process
// with a failure instead of hanging.
void RunWithin(std::chrono::seconds limit, const std::string& what,
               const std::function<void()>& body);

}  // namespace testing_support
