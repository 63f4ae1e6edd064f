#include "cli/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/cache_writer.h"
#include "support/capture_error.h"
#include "support/name_bytes.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

using cli::AppendForTerminal;
using cli::WriteEndedLine;
using cli::WriteLine;
using testing_support::CaptureError;
using testing_support::RaisedError;
using testing_support::RunOptions;
using testing_support::RunTool;
using testing_support::TempDir;
using testing_support::ToolResult;
using testing_support::TSink;

std::string ForTerminal(const std::string& text) {
  std::string out = "kept ";  // what the output held before stays in front
  AppendForTerminal(out, text);
  return out;
}

TEST(AppendForTerminal, EscapesWhatCouldDriveATerminalAndKeepsPrintableText) {
  for (const testing_support::TNameBytes& kind : testing_support::NameKinds) {
    SCOPED_TRACE(kind.Label);
    EXPECT_EQ(ForTerminal(kind.Name), "kept " + kind.OnTerminal);
  }
}

// What can be read at `fd` until `size` bytes have come, the end is reached or nothing comes for
// a second (a terminal has no end while it is open).
std::string ReadBytes(int fd, std::size_t size) {
  std::string bytes;
  char buffer[4096];
  while (bytes.size() < size) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 1000) != 1) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// A pseudo-terminal in raw mode: what is written to Slave comes out of Master unchanged.
struct TTerminal {
  int Master = -1;
  int Slave = -1;
  TTerminal() {
    if (::openpty(&Master, &Slave, nullptr, nullptr, nullptr) != 0) return;
    termios mode{};
    ::tcgetattr(Slave, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(Slave, TCSANOW, &mode);
  }
  ~TTerminal() {
    ::close(Slave);
    ::close(Master);
  }
};

TEST(WriteLine, IntoAPipeThePiecesGoOutAsGivenAndOnATerminalEscaped) {
  const std::string name = "\x1b]0;owned\x07/a\\b\r\n\xff\xe6\x97\xa5";
  const std::string escaped = "\\x1B]0;owned\\x07/a\\\\b\\x0D\\x0A\\xFF\xe6\x97\xa5";
  const struct {
    const char* label;
    void (*write)(int fd, const std::string& name);
    std::string raw;
    std::string shown;
  } cases[] = {
      {"pieces",
       [](int fd, const std::string& n) {
         WriteLine(fd, {"Error while exporting(", n, "): x"});
       },
       "Error while exporting(" + name + "): x\r\n",
       "Error while exporting(" + escaped + "): x\r\n"},
      {"no pieces", [](int fd, const std::string&) { WriteLine(fd, {}); }, "\r\n", "\r\n"},
      {"one text", [](int fd, const std::string& n) { WriteLine(fd, n); }, name + "\r\n",
       escaped + "\r\n"},
      {"ended line keeps its own CR LF",
       [](int fd, const std::string& n) { WriteEndedLine(fd, n + ", 4\r\n"); }, name + ", 4\r\n",
       escaped + ", 4\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    c.write(ends[1], name);
    ::close(ends[1]);
    EXPECT_EQ(ReadBytes(ends[0], c.raw.size() + 1), c.raw);
    ::close(ends[0]);

    TTerminal terminal;
    ASSERT_GE(terminal.Slave, 0);
    c.write(terminal.Slave, name);
    EXPECT_EQ(ReadBytes(terminal.Master, c.shown.size()), c.shown);
  }
}

TEST(WriteLine, GoesOnAfterPartialWritesAndInterruptedCalls) {
  // A signal that lands while the write waits for room in the pipe cuts the write short, or fails
  // it with EINTR when no byte has gone yet; the reader sends one after every read.
  // No SA_RESTART, so the write comes back early. The handler stays installed: a signal the
  // reader sent last may still be on its way when the test ends.
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, nullptr), 0);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  const std::string expected = "head " + big + " tail\r\n";

  // The reader stops once the line's size has come, so a writer that sends bytes twice fails
  // with EPIPE instead of writing on forever.
  struct sigaction ignorePipe {};
  ignorePipe.sa_handler = SIG_IGN;
  struct sigaction pipeBefore {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignorePipe, &pipeBefore), 0);
  const pthread_t writer = ::pthread_self();
  std::string received;
  std::thread reader([&] {
    char buffer[1000];
    ssize_t n;
    while (received.size() < expected.size() && (n = ::read(ends[0], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
      ::pthread_kill(writer, SIGUSR1);
    }
    ::close(ends[0]);
  });
  const RaisedError e = CaptureError([&] { WriteLine(ends[1], {"head ", big, " tail"}); });
  ::close(ends[1]);
  reader.join();
  ::sigaction(SIGPIPE, &pipeBefore, nullptr);
  EXPECT_EQ(e.ClassName, "");
  EXPECT_TRUE(received == expected) << received.size() << " bytes arrived";
}

TEST(WriteLine, RaisesEInOutErrorWithTheSystemsText) {
  const struct {
    const char* label;
    const char* path;
    int flags;
    std::string message;
  } cases[] = {
      {"full device", "/dev/full", O_WRONLY, "No space left on device"},
      {"descriptor open for reading", "/dev/null", O_RDONLY, "Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int fd = ::open(c.path, c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const auto& write : {+[](int f) {
                                WriteLine(f, {"a", "b"});
                              },
                              +[](int f) { WriteEndedLine(f, "a\r\n"); }}) {
      const RaisedError e = CaptureError([&] { write(fd); });
      EXPECT_EQ(e.ClassName, "EInOutError");
      EXPECT_EQ(e.Message, c.message);
    }
    ::close(fd);
  }
}

// The built tool, with its standard streams on terminals: names from the catalogue are escaped
// in the list and in the batch's error lines; into pipes the same run writes them as they are.
TEST(WriteLine, TheToolEscapesNamesOnATerminalOnly) {
  const std::string title = "\x1b]0;owned\x07";
  const std::string titleShown = "\\x1B]0;owned\\x07";
  TempDir dir;
  std::vector<testing_support::TFixtureTexture> entries;
  for (const std::string& name :
       {"../" + title,  // refused by -a: its error line quotes the name
        std::string("red\x1b[31m"), std::string("\xe6\x97\xa5\xe6\x9c\xac")}) {
    entries.push_back(
        testing_support::Listed(name, testing_support::FormatDXT1, 4, 4, {{1, 0, 0, 8}}));
  }
  testing_support::WriteCache(dir.Path(), entries);
  const std::string tail = ", 4, 4 - 00000205 - 00000008\r\n";

  const ToolResult piped = RunTool({"-l"}, dir.Path());
  RunOptions terminals;
  terminals.Out = TSink::Terminal;
  terminals.Err = TSink::Terminal;
  const ToolResult shown = RunTool({"-l"}, dir.Path(), terminals);
  EXPECT_EQ(piped.Out, entries[0].Name + tail + entries[1].Name + tail + entries[2].Name + tail);
  EXPECT_EQ(shown.Out, "../" + titleShown + tail + "red\\x1B[31m" + tail + entries[2].Name + tail);
  EXPECT_EQ(shown.Status, 0);

  const ToolResult batch = RunTool({"-a"}, dir.Path(), terminals);
  const std::string firstError = batch.Err.substr(0, batch.Err.find("\r\n"));
  EXPECT_EQ(firstError.rfind("Error while exporting(../" + titleShown + "): ", 0), 0u)
      << firstError;
  EXPECT_EQ(batch.Err.find('\x1b'), std::string::npos);
  EXPECT_EQ(batch.Out.find("1 out of 3"), 0u);
}

}  // namespace
