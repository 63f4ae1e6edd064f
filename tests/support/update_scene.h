#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "cache/payload_write.h"
#include "support/run_tool.h"
#include "support/sync_trace.h"

// A small cache to update, built in code, the ways to look at one afterwards, and the import run
// on one where this process sees its calls.
namespace testing_support {

// Three textures: "plain" (8x8 DXT1), "mips" (8x8 DXT5 whose payload holds 40 bytes past the top
// level, with a second fragment) and a name with a zero byte and bytes above 127 (4x4 DXT1); with
// `bigSide`, a fourth, "big" (bigSide x bigSide DXT1 of random blocks). The catalogue ends in
// bytes after its last entry. Written as `folder`/cat.rtc and data.rtc.
struct TUpdateScene {
  explicit TUpdateScene(const std::string& folder, int bigSide = 0);
  // Writes the old files again, and removes the backup of the original, its record and temporary
  // files.
  void Reset() const;

  std::string Folder;
  std::string Catalogue;  // paths
  std::string Data;
  std::string OldCatalogue;  // the bytes written
  std::string OldData;
};

// The first fragment's payload of every texture as the tool fetches it, or the class and message
// of the error; the catalogue's error alone when it does not read.
std::vector<std::string> PayloadsOf(const std::string& catalogue, const std::string& data);

// `size` bytes that depend on `seed` and hardly compress.
std::string RandomBytes(std::size_t size, unsigned seed);

// The new payload of texture `index` of `catalogue`: `top` as its top level, the old payload's
// bytes past it kept.
cache::TNewPayload PayloadFor(const std::string& catalogue, const std::string& data,
                              std::size_t index, const std::string& top);

// The top-level size of texture `index` (blocks of 8 or 16 bytes).
std::size_t TopLevelSize(const std::string& catalogue, std::size_t index);

// The modification time and size of `path`, to tell whether anything touched it.
struct TFileStamp {
  bool Exists = false;
  long long Size = 0;
  long long ModifiedNs = 0;
  long long ChangedNs = 0;
  bool operator==(const TFileStamp& o) const {
    return Exists == o.Exists && Size == o.Size && ModifiedNs == o.ModifiedNs &&
           ChangedNs == o.ChangedNs;
  }
};
TFileStamp StampOf(const std::string& path);

// Every entry beneath `folder` and the folder itself, recursively and sorted: its path, size and
// modification and change times, and the bytes of each regular file below 1 MiB (a larger one, a
// sparse data file, is told by its times). Equal snapshots: nothing was written, made or removed.
std::vector<std::string> SnapshotOf(const std::string& folder);

// The names in `folder` that look like this tool's temporary files.
std::vector<std::string> TemporariesIn(const std::string& folder);

// Fills the file system of `folder` with a file `name` until it refuses more (ENOSPC).
void FillUp(const std::string& folder, const std::string& name);

// The tool's whole run (cli::Run) with `arguments`, in `cwd`, in a child of this process: unlike
// the built tool it is seen by this process's TSyncTrace, whose failures and ends it inherits.
// Standard input is /dev/null; what standard output and error get is collected. With `events`,
// the child traces its own calls instead (a TSyncTrace of its own, so none of this process's
// failures applies) and they come back there.
ToolResult RunInChild(const std::vector<std::string>& arguments, const std::string& cwd,
                      std::vector<TSyncEvent>* events = nullptr);

}  // namespace testing_support
