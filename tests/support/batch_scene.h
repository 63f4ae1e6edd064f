#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/cache_writer.h"
#include "support/temp_dir.h"

// Caches for the export of all textures, and what a batch leaves on disk.
namespace testing_support {

// Many textures: good ones of several sizes in both formats, in folders and not, duplicates, and
// among them every kind of failure a batch goes on after.
std::vector<TFixtureTexture> MixedBatch();
// The message the export of each texture of MixedBatch() fails with, in the same order; empty
// where it succeeds.
std::vector<std::string> MixedBatchErrors();

// `count` DXT1 textures of `size` x `size` pixels, each in one colour, named prefix + index.
std::vector<TFixtureTexture> SolidBatch(int count, std::uint16_t size, const std::string& prefix);

// Every path below `root` with its kind, permission bits and bytes, in name order.
std::string Tree(const std::string& root);

// Progress lines with their minutes replaced by "M".
std::string WithoutMinutes(const std::string& text);

// Runs `body`; if it has not returned after `limit`, reports `what` and ends the test process
// with a failure instead of hanging.
void RunWithin(std::chrono::seconds limit, const std::string& what,
               const std::function<void()>& body);

}  // namespace testing_support
