#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The order in which the code under test syncs, renames, links, removes and writes files, seen at
// the C library calls themselves: the test binary defines fsync, renameat, linkat, unlinkat and
// pwrite, which note each call while a TSyncTrace lives and then do what the C library does.
namespace testing_support {

struct TSyncEvent {
  std::string Call;  // "fsync", "rename", "link", "unlink" or "pwrite"
  dev_t Device = 0;  // the file synced or written, or the file renamed, linked or removed
  ino_t Inode = 0;
  std::string Name;  // the new name of a rename or link, the name removed
};

class TSyncTrace {
 public:
  TSyncTrace();
  ~TSyncTrace();
  TSyncTrace(const TSyncTrace&) = delete;
  TSyncTrace& operator=(const TSyncTrace&) = delete;

  std::vector<TSyncEvent> Events() const;
};

// The device and inode at `path` (0 and 0 when there is none).
void IdentityOf(const std::string& path, dev_t& device, ino_t& inode);

}  // namespace testing_support
