// The whole run in-process, three times per input: list (-l), export by the first catalogue name
// (-e) and export of all (-a), each in a fresh empty output folder that is the current directory.
// Checks the exit status, that no error outside the family reached the uncaught-error report, that
// nothing appeared outside the output folder and that no temporary file stayed behind.
//
// Input: a LE32 whose low 27 bits give the catalogue's length, the catalogue, then the data file.
// The high bits add options: bit 31 -n, bits 29-30 --format (none, png, dds, tga), bit 28
// --dir=sub, bit 27 --match with the first byte of the first name (bit 0 set, so never zero) and
// "*".

#include "cli/run.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "cli/settings.h"
#include "fuzz_support.h"

namespace {

using base::GetLe32;
using fuzzsupport::Fail;

constexpr std::uint32_t MaxExportAll = 64;  // entries; keeps one input fast

struct TPaths {
  std::string Root;  // holds exactly the three below
  std::string Catalogue;
  std::string Data;
  std::string Out;
};

const TPaths& Paths() {
  static const TPaths paths = [] {
    TPaths p;
    p.Root = fuzzsupport::ScratchDir() + "/run";
    if (::mkdir(p.Root.c_str(), 0755) != 0) Fail("cannot make " + p.Root);
    p.Catalogue = p.Root + "/catalogue";
    p.Data = p.Root + "/data";
    p.Out = p.Root + "/out";
    return p;
  }();
  return paths;
}

// libFuzzer names its corpus and artifact folders relative to where it started.
int StartFolder() {
  static const int fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("cannot keep the starting folder");
  return fd;
}

// Standard output goes to a memory file that is emptied before and read after every run.
void CaptureStandardOutput() {
  static bool done = false;
  if (done) return;
  const int fd = ::memfd_create("fuzz_run-stdout", MFD_CLOEXEC);
  if (fd < 0 || ::dup2(fd, 1) < 0) Fail("cannot capture standard output");
  ::close(fd);
  done = true;
}

std::string TakeStandardOutput() {
  std::string text;
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(1, buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  if (::ftruncate(1, 0) != 0 || ::lseek(1, 0, SEEK_SET) != 0) Fail("cannot empty standard output");
  return text;
}

// For the length of one run the process may use only the processor it is on and one more, so the
// batch starts two workers (its threaded path) rather than one a core, and several fuzzing
// processes do not crowd each other out.
class TTwoProcessors {
 public:
  TTwoProcessors() {
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    const int here = ::sched_getcpu();
    cpu_set_t two;
    CPU_ZERO(&two);
    int picked = 0;
    for (int k = 0; k < CPU_SETSIZE && picked < 2; ++k) {
      const int cpu = (here + k) % CPU_SETSIZE;
      if (here >= 0 && CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &two);
        ++picked;
      }
    }
    restore_ = picked == 2 && ::sched_setaffinity(0, sizeof two, &two) == 0;
  }
  ~TTwoProcessors() {
    if (restore_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }

 private:
  cpu_set_t saved_;
  bool restore_ = false;
};

bool IsTemporary(const std::string& path) {
  const std::string name = fuzzsupport::BaseName(path);
  return name.compare(0, std::strlen(fuzzsupport::TempPrefix), fuzzsupport::TempPrefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// How the runs spell the option of that long name: "-" and its letter, or "--" and the name.
std::string Spelled(const std::string& name) {
  const cli::TOption* option = cli::OptionOfCode(cli::OptionCode(name));
  if (option == nullptr) Fail("the option table has no " + name);
  return option->Letter != 0 ? std::string("-") + option->Letter : "--" + option->Name;
}

// What the options of one input ask for, and so what the runs may leave.
struct TAsked {
  std::string Extension = ".tga";  // of every file the runs write
  bool DdsWithoutAlpha = false;    // -n with --format=dds: the exports stop at the options
  bool UnderDir = false;
};

enum class TStep { List, ExportByName, ExportAll };

void RunOnce(TStep step, const std::vector<std::string>& options, const TAsked& asked) {
  const TPaths& paths = Paths();
  fuzzsupport::RemoveTree(paths.Out);
  if (::mkdir(paths.Out.c_str(), 0755) != 0 || ::chdir(paths.Out.c_str()) != 0) {
    Fail("cannot enter a fresh " + paths.Out);
  }
  std::vector<std::string> arguments = {"fuzz_run", Spelled("header"), paths.Catalogue,
                                        Spelled("data"), paths.Data};
  arguments.insert(arguments.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int status;
  {
    TTwoProcessors limit;
    status = cli::Run(static_cast<int>(arguments.size()), argv.data());
  }
  if (::fchdir(StartFolder()) != 0) Fail("cannot leave " + paths.Out);

  const std::string what = options.front() + ": ";
  // Only an export would write DDS; the listing runs.
  if (asked.DdsWithoutAlpha && step != TStep::List) {
    FUZZ_CHECK(status == cli::ExitUsageError,
               what + "DDS with -n ran with status " + std::to_string(status));
  } else {
    FUZZ_CHECK(status == cli::ExitSuccess || status == cli::ExitExportFailed ||
                   status == cli::ExitUncaughtError,
               what + "exit status " + std::to_string(status));
  }
  const std::string out = TakeStandardOutput();
  // Texture names are listed too and may hold any text, so only the report that ends a run with
  // 217 counts: it is the last thing written, so its heading is the last one in the output.
  if (status == cli::ExitUncaughtError) {
    const std::size_t heading = out.rfind("An unhandled exception occurred at $");
    FUZZ_CHECK(heading != std::string::npos, what + "217 without the report");
    const std::size_t second = out.find("\r\n", heading);
    FUZZ_CHECK(second == std::string::npos || out.compare(second + 2, 17, "Exception object ") != 0,
               what + "an error outside the family reached the report");
  }

  FUZZ_CHECK(fuzzsupport::ListDir(fuzzsupport::ScratchDir()) == std::vector<std::string>{"run"},
             what + "something appeared beside the run folder");
  FUZZ_CHECK(
      fuzzsupport::ListDir(paths.Root) == (std::vector<std::string>{"catalogue", "data", "out"}),
      what + "something appeared beside the output folder");
  std::vector<std::string> made;
  fuzzsupport::ListTree(paths.Out, "", made);
  for (const std::string& path : made) {
    FUZZ_CHECK(!IsTemporary(path), what + "temporary file left behind: " + path);
    struct stat st;
    FUZZ_CHECK(::lstat((paths.Out + "/" + path).c_str(), &st) == 0, what + "vanished: " + path);
    FUZZ_CHECK(S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && EndsWith(path, asked.Extension)),
               what + "unexpected entry: " + path);
    if (step == TStep::ExportAll && asked.UnderDir) {
      FUZZ_CHECK(path == "sub" || path.compare(0, 4, "sub/") == 0,
                 what + "written outside --dir: " + path);
    }
  }
  if (step != TStep::ExportAll) {
    // Listing writes nothing; the export by name writes only the default output file.
    FUZZ_CHECK(made.empty() || made == std::vector<std::string>{"texture" + asked.Extension},
               what + "unexpected files in the output folder");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Catalogue counts and payload sizes up to 2 GiB would only slow every input down.
  fuzzsupport::RequestCap() = std::size_t{256} << 20;
  // libFuzzer silences standard error (-close_fd_mask=2) but keeps a copy for its log and the
  // sanitizers; the broken-invariant messages get a copy of their own.
  fuzzsupport::ReportFd() = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  std::vector<const char*> flags = fuzzsupport::MemoryFlags();
  flags.push_back("-close_fd_mask=2");
  // A crash inside a run happens in the output folder; its file must land where libFuzzer started.
  StartFolder();
  static std::string artifacts;
  char here[4096];
  if (::getcwd(here, sizeof here) != nullptr) {
    artifacts = std::string("-artifact_prefix=") + here + "/";
    flags.push_back(artifacts.c_str());
  }
  fuzzsupport::AddDefaultFlags(argc, argv, flags);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  CaptureStandardOutput();
  const TPaths& paths = Paths();
  const std::uint32_t prefix = GetLe32(data);
  const std::size_t rest = size - 4;
  const std::size_t catalogueSize = std::min<std::size_t>(prefix & 0x07FFFFFFu, rest);
  const std::uint8_t* catalogue = data + 4;
  fuzzsupport::WriteWholeFile(paths.Catalogue, catalogue, catalogueSize);
  fuzzsupport::WriteWholeFile(paths.Data, catalogue + catalogueSize, rest - catalogueSize);

  std::vector<std::string> extra;
  TAsked asked;
  const bool noAlpha = (prefix & 0x80000000u) != 0;
  if (noAlpha) extra.push_back(Spelled("noalpha"));
  static const char* const Formats[] = {nullptr, "png", "dds", "tga"};
  if (const char* format = Formats[(prefix >> 29) & 3]) {
    extra.push_back(Spelled("format") + "=" + format);
    asked.Extension = std::string(".") + format;
    asked.DdsWithoutAlpha = noAlpha && asked.Extension == ".dds";
  }
  if ((prefix & 0x10000000u) != 0) {
    extra.push_back(Spelled("dir") + "=sub");
    asked.UnderDir = true;
  }
  if ((prefix & 0x08000000u) != 0 && catalogueSize > 8) {
    extra.push_back(Spelled("match") + "=" + std::string(1, static_cast<char>(catalogue[8] | 1)) +
                    "*");
  }

  auto with = [&](std::vector<std::string> options) {
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
  };
  RunOnce(TStep::List, with({Spelled("list")}), asked);

  const std::uint32_t count = catalogueSize >= 4 ? GetLe32(catalogue) : 0;
  if (count >= 1 && count < 0x80000000u && catalogueSize >= 8) {
    const auto length = static_cast<std::int32_t>(GetLe32(catalogue + 4));
    if (length > 0 && static_cast<std::size_t>(length) <= catalogueSize - 8) {
      const std::string name(reinterpret_cast<const char*>(catalogue + 8),
                             static_cast<std::size_t>(length));
      // argv ends a name at its first zero byte; an empty one would ask for no export at all.
      if (!name.empty() && name[0] != '\0') {
        RunOnce(TStep::ExportByName, with({Spelled("export"), name}), asked);
      }
    }
  }
  if (count <= MaxExportAll) RunOnce(TStep::ExportAll, with({Spelled("all")}), asked);
  return 0;
}
