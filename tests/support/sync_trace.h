#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// The order in which the code under test syncs, renames, links, removes, writes files and makes
// folders, seen at the C library calls themselves: the test binary defines fsync, renameat,
// linkat, unlinkat, pwrite, mkdir and mkdirat, which note each call while a TSyncTrace lives and
// then do what the C library does. A trace can also make chosen calls fail, or end the process at
// a chosen call.
namespace testing_support {

struct TSyncEvent {
  std::string Call;  // "fsync", "rename", "link", "unlink", "pwrite" or "mkdir"
  dev_t Device = 0;  // the file synced or written, the file renamed, linked or removed, or the
  ino_t Inode = 0;   // folder in which a folder is made
  std::string Name;  // the new name of a rename or link, the name removed, the folder made
};

class TSyncTrace {
 public:
  TSyncTrace();
  ~TSyncTrace();
  TSyncTrace(const TSyncTrace&) = delete;
  TSyncTrace& operator=(const TSyncTrace&) = delete;

  std::vector<TSyncEvent> Events() const;

  // The call that would be event `event` (counting from 0, as Events() does) is not made at
  // once: the trace ends and the calling thread raises `signal`. SIGKILL ends the process there;
  // an interrupt signal runs the interrupt clean-up and ends it, or, kept off the thread for the
  // while, is handled later and the call is made.
  void EndAt(std::size_t event, int signal);

  // Every later call `call` on the file at `device` and `inode` that comes once a call `after`
  // has been noted (at once when empty) fails with `error` instead of being made; it is noted.
  // `after` may name the call's name too, "rename cat.rtc": only that rename arms the failure.
  void Fail(const std::string& call, dev_t device, ino_t inode, int error,
            const std::string& after = "");
};

// The device and inode at `path` (0 and 0 when there is none).
void IdentityOf(const std::string& path, dev_t& device, ino_t& inode);

}  // namespace testing_support
