#pragma once

#include <string>

namespace testing_support {

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes `bytes` to `name` inside the directory and returns the full path.
  std::string Write(const std::string& name, const std::string& bytes) const;
  // The bytes of `name` inside the directory, or of an absolute path.
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;
  // Names in the directory (not recursive), sorted, "." and ".." left out.
  std::string Listing() const;

 private:
  std::string path_;
};

// The bytes of the file at `path`; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

}  // namespace testing_support
