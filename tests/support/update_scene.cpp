/*
 * Builds a small cache in memory, writes it to a folder, and gives tests several ways to compare
 * its state before and after an update. The scene keeps the encoded bytes it made, so Reset can
 * put the same files back as often as needed. Payload helpers decode a catalogue and data pair
 * into plain strings, and the stamp and snapshot helpers tell whether files were touched.
 * RunInChild forks, runs the tool's entry point in the child with redirected streams, and passes
 * results back through files in a temporary folder that the parent reads after the child ends.
 */
#include "support/update_scene.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>

#include "base/errors.h"
#include "cache/catalogue.h"
#include "cache/payload.h"
#include "cli/run.h"
#include "support/cache_writer.h"
#include "support/temp_dir.h"

namespace testing_support {

TUpdateScene::TUpdateScene(const std::string& folder, int bigSide)
    : Folder(folder), Catalogue(folder + "/cat.rtc"), Data(folder + "/data.rtc") {
  TDataFileBuilder data;
  data.AddBytes("head");  // no payload at offset 0
  std::vector<TFixtureTexture> textures;
  textures.push_back(Listed("plain", FormatDXT1, 8, 8, {data.AddPayload(RandomBytes(32, 1))}));
  // An 8x8 DXT5 level is 2x2 blocks of 16 bytes, which gives the 64; the other 40 bytes lie past
  // the top level.
  const TFragmentRecord mips = data.AddPayload(RandomBytes(64 + 40, 2));
  textures.push_back(Listed("mips", FormatDXT5, 8, 8, {mips, data.AddPayload(RandomBytes(24, 3))}));
  // The length 10 is given because a plain literal would end at the zero byte and leave just
  // "odd".
  textures.push_back(Listed(std::string("odd\0name\xff\x80", 10), FormatDXT1, 4, 4,
                            {data.AddPayload(RandomBytes(8, 4))}));
  if (bigSide > 0) {
    // Partial blocks count as whole ones: a side of 10 gives 13 / 4 = 3 blocks, so 9 blocks and 72
    // bytes. The side must fit in 16 bits, as the next line narrows it.
    const std::size_t blocks = static_cast<std::size_t>((bigSide + 3) / 4) * ((bigSide + 3) / 4);
    const auto side = static_cast<std::uint16_t>(bigSide);
    textures.push_back(
        Listed("big", FormatDXT1, side, side, {data.AddPayload(RandomBytes(blocks * 8, 5))}));
  }
  TDataFileBuilder unused;  // listed entries store nothing
  OldCatalogue = EncodeCatalogue(textures, unused) + "TAIL-BYTES";
  OldData = data.Bytes();
  // The first write of the files goes the same way as later resets; on a new folder the removals
  // find nothing and their failures are ignored.
  Reset();
}

void TUpdateScene::Reset() const {
  for (const std::string& name : TemporariesIn(Folder)) ::unlink((Folder + "/" + name).c_str());
  for (const char* beside : {".orig", ".orig.record", ".orig.earlier"}) {
    ::unlink((Catalogue + beside).c_str());
  }
  WriteFile(Catalogue, OldCatalogue);
  WriteFile(Data, OldData);
}

// Failures are returned as text in the place of the payload, so the result keeps one entry per
// texture, in catalogue order, and an index means the same in both. A catalogue that fails to read
// gives a single entry instead.
std::vector<std::string> PayloadsOf(const std::string& catalogue, const std::string& data) {
  std::vector<cache::TTexture> textures;
  cache::TNameStore names;
  try {
    cache::ReadCatalogue(catalogue, textures, names);
  } catch (const base::Exception& e) {
    return {std::string("catalogue: ") + e.ClassName() + ": " + e.Message()};
  }
  std::vector<std::string> payloads;
  for (const cache::TTexture& texture : textures) {
    const cache::TFragment& f = texture.Fragments[0];
    try {
      const cache::PayloadFetch fetch =
          cache::FetchPayload(data, f.Offset, f.PackedSize, f.UnpackedSize);
      payloads.emplace_back(reinterpret_cast<const char*>(fetch.Payload.Data()),
                            fetch.Payload.Size());
    } catch (const base::Exception& e) {
      payloads.push_back(std::string(e.ClassName()) + ": " + e.Message());
    }
  }
  return payloads;
}

// The C++ standard fixes the output sequence of mt19937, so a seed gives the same bytes on each
// run; a byte is the low 8 bits of one output.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::size_t TopLevelSize(const std::string& catalogue, std::size_t index) {
  std::vector<cache::TTexture> textures;
  cache::TNameStore names;
  cache::ReadCatalogue(catalogue, textures, names);
  const cache::TTexture& t = textures.at(index);
  // Sides round up to whole blocks: 8x8 gives 2 * 2 = 4 blocks, so 64 bytes as DXT5 and 32 as
  // DXT1. A format other than DXT5 counts as 8 bytes a block.
  const std::size_t blocks = std::size_t{(t.Width + 3u) / 4u} * ((t.Height + 3u) / 4u);
  return blocks * (t.Format == cache::FormatDXT5 ? 16 : 8);
}

// The texture must fetch without error first, since PayloadsOf reports an error as text where the
// payload would be. An index past the end throws std::out_of_range.
cache::TNewPayload PayloadFor(const std::string& catalogue, const std::string& data,
                              std::size_t index, const std::string& top) {
  const std::string old = PayloadsOf(catalogue, data).at(index);
  return cache::BuildPayload(reinterpret_cast<const std::uint8_t*>(top.data()), top.size(),
                             reinterpret_cast<const std::uint8_t*>(old.data()), old.size());
}

// lstat stamps a symbolic link itself, not its target. When it fails the stamp stays at its
// defaults, so two stamps of an absent file are equal. Times are in nanoseconds: 2 s and 5 ns
// become 2000000005.
TFileStamp StampOf(const std::string& path) {
  struct stat st {};
  TFileStamp stamp;
  if (::lstat(path.c_str(), &st) != 0) return stamp;
  stamp.Exists = true;
  stamp.Size = st.st_size;
  stamp.ModifiedNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  stamp.ChangedNs = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  return stamp;
}

std::vector<std::string> SnapshotOf(const std::string& folder) {
  std::vector<std::string> entries;
  // The access time is not noted, so the reading done here does not make two snapshots differ.
  const auto note = [&](const std::string& path) {
    const TFileStamp stamp = StampOf(path);
    const bool read = std::filesystem::is_regular_file(path) && stamp.Size < (1 << 20);
    entries.push_back(path + " " + std::to_string(stamp.Size) + " " +
                      std::to_string(stamp.ModifiedNs) + " " + std::to_string(stamp.ChangedNs) +
                      " " + (read ? ReadFileBytes(path) : ""));
  };
  note(folder);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    note(entry.path());
  }
  // Directory iteration has no fixed order; without sorting, equal folders could give unequal
  // snapshots.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Looks at this one folder, not below it, and matches the prefix only at the start of a name. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> TemporariesIn(const std::string& folder) {
  std::vector<std::string> found;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(".morvextexture-", 0) == 0) found.push_back(name);
  }
  ::closedir(dir);
  return found;
}

void FillUp(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot make " + path);
  const std::string block(64 * 1024, 'f');
  // Smaller pieces once a larger one is refused, never larger again: a refusal can be slow (ext4
  // commits its journal before it gives up).
  for (const std::size_t piece : {block.size(), std::size_t{4096}, std::size_t{1}}) {
    // A short write still counts as progress, so a size is given up only when a write takes
    // nothing or fails.
    while (::write(fd, block.data(), piece) > 0) {
    }
  }
  ::fsync(fd);
  ::close(fd);
}

ToolResult RunInChild(const std::vector<std::string>& arguments, const std::string& cwd,
                      std::vector<TSyncEvent>* events) {
  const TempDir streams;
  const std::string out = streams / "out";
  const std::string err = streams / "err";
  const std::string traced = streams / "events";
  std::vector<std::string> words = {"morvextexture"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // These pointers refer into the strings of words, which must not change or move until the run is
  // over.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before chdir, so that a relative path would still be resolved from the parent's
    // folder.
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int eventsFd = ::open(traced.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Status 126 tells the parent's caller that the child could not be set up. The child leaves
    // through _exit, so it does not run the exit handlers or flush the stdio buffers it inherited
    // from the test process.
    if (in < 0 || outFd < 0 || errFd < 0 || eventsFd < 0 || ::dup2(in, 0) < 0 ||
        ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0 || ::chdir(cwd.c_str()) != 0) {
      ::_exit(126);
    }
    std::optional<TSyncTrace> trace;
    if (events != nullptr) trace.emplace();
    const int status = cli::Run(static_cast<int>(words.size()), argv.data());
    if (trace) {
      std::string noted;
      for (const TSyncEvent& event : trace->Events()) noted += event.Call + " " + event.Name + "\n";
      // The trace ends before the child writes its own notes, which keeps that write outside the
      // traced run.
      trace.reset();
      if (::write(eventsFd, noted.data(), noted.size()) != static_cast<ssize_t>(noted.size())) {
        ::_exit(126);
      }
    }
    ::_exit(status);
  }
  ToolResult result;
  int status = 0;
  // When the fork or the wait fails, the caller gets the result with its default values.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return result;
  if (WIFEXITED(status)) result.Status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
  result.Out = ReadFileBytes(out);
  result.Err = ReadFileBytes(err);
  // Events are written only after the run returns, so a child killed during it adds none. New
  // events are appended to what the vector already holds.
  if (events != nullptr) {
    const std::string noted = ReadFileBytes(traced);
    for (std::size_t at = 0; at < noted.size();) {
      const std::size_t end = noted.find('\n', at);
      const std::string line = noted.substr(at, end - at);
      TSyncEvent event;
      // The first space splits the line, so a name may hold spaces but a call may not: "a b c"
      // gives "a" and "b c".
      event.Call = line.substr(0, line.find(' '));
      event.Name = line.substr(line.find(' ') + 1);
      events->push_back(event);
      at = end + 1;
    }
  }
  return result;
}

}  // namespace testing_support
