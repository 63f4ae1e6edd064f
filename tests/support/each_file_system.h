#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>

#include "output/interrupts.h"
#include "support/private_tmpfs.h"
#include "support/temp_dir.h"

namespace testing_support {

// A test that runs on each file system in turn, its parameter the kind as TPrivateFileSystem takes
// it ("temporary folder", "ext4"): skipped with the reason where the kind cannot be had here, and
// Folder() a folder on it.
class TOnEachFileSystem : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string missing = TPrivateFileSystem::Missing(GetParam());
    if (!missing.empty()) GTEST_SKIP() << missing;
    fileSystem_.emplace(GetParam(), top_ / "ext4", 8192);
    folder_ = std::string(GetParam()) == "ext4" ? top_ / "ext4" : top_.Path();
  }
  const std::string& Folder() const noexcept { return folder_; }

  // The interrupt signal of round `round`: each of the list in turn.
  static int Interrupt(std::size_t round) {
    return output::FixedInterruptSignals[round % std::size(output::FixedInterruptSignals)];
  }

 private:
  TempDir top_;
  std::optional<TPrivateFileSystem> fileSystem_;
  std::string folder_;
};

}  // namespace testing_support
