#include "cli/console.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <vector>

#include "base/errors.h"
#include "base/file.h"
#include "base/text.h"

namespace cli {

namespace {

constexpr std::string_view LineEnd = "\r\n";

// A standard stream stays what it is for the whole run, so one question each is enough; a line
// must not cost a system call more than its write.
bool IsTerminal(int stream) {
  static std::atomic<signed char> known[3] = {};  // 0 not asked yet, 1 a terminal, -1 not
  if (stream < 0 || stream > 2) return ::isatty(stream) == 1;
  signed char answer = known[stream].load(std::memory_order_relaxed);
  if (answer == 0) {
    answer = ::isatty(stream) == 1 ? 1 : -1;
    known[stream].store(answer, std::memory_order_relaxed);
  }
  return answer > 0;
}

// Hands every byte of `parts` to the stream, going on after partial writes and interrupted calls.
void WriteAll(int stream, iovec* parts, int count) {
  while (count > 0) {
    // writev costs about 0.13 us a call more than write (Linux 6.x), a third of the time of a
    // short line, so a line of one part goes out with write.
    const ssize_t n = count == 1 ? ::write(stream, parts->iov_base, parts->iov_len)
                                 : ::writev(stream, parts, std::min(count, IOV_MAX));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::EInOutError(errno);
    if (n == 0) throw base::EInOutError(EIO);
    base::SkipWritten(parts, count, static_cast<std::size_t>(n));
  }
}

// The length of the valid UTF-8 sequence at the start of `text` when it is no C1 control (C2 80
// to C2 9F), or 0.
std::size_t PrintableSequenceLength(std::string_view text) {
  const std::size_t length = base::Utf8SequenceLength(text);
  return base::IsC1Control(text, length) ? 0 : length;
}

// Walks `text` as a terminal should show it: keep(from, count) for each run of bytes that go out
// as they are, escape(byte) for each byte that does not.
template <typename Keep, typename Escape>
void SplitForTerminal(std::string_view text, Keep&& keep, Escape&& escape) {
  std::size_t kept = 0;  // the first byte of the run not yet handed to keep
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (const std::size_t length = PrintableSequenceLength(text.substr(i))) {
        i += length;
        continue;
      }
    }
    if (i > kept) keep(kept, i - kept);
    escape(c);
    kept = ++i;
  }
  if (text.size() > kept) keep(kept, text.size() - kept);
}

// The size of `text` once escaped, so the line is reserved once and filled without moving.
std::size_t TerminalSize(std::string_view text) {
  std::size_t size = 0;
  SplitForTerminal(
      text, [&](std::size_t, std::size_t count) { size += count; },
      [&](unsigned char c) { size += c == '\\' ? 2 : 4; });
  return size;
}

void WritePieces(int stream, const std::string_view* begin, const std::string_view* end,
                 std::string_view ending) {
  if (IsTerminal(stream)) {
    std::size_t size = ending.size();
    for (const std::string_view* piece = begin; piece != end; ++piece) {
      size += TerminalSize(*piece);
    }
    std::string line;
    base::RequireMemory(size);
    base::SizeTo([&] { line.reserve(size); });
    for (const std::string_view* piece = begin; piece != end; ++piece) {
      AppendForTerminal(line, *piece);
    }
    line.append(ending);
    assert(line.size() == size);  // reserved exactly: the line was built without moving
    iovec whole{line.data(), line.size()};
    WriteAll(stream, &whole, 1);
    return;
  }
  // Lines of a few pieces, all there are today, need no allocation for their list.
  constexpr std::size_t InlineParts = 16;
  iovec inlineParts[InlineParts];
  std::vector<iovec> manyParts;
  const auto count = static_cast<std::size_t>(end - begin) + 1;
  iovec* parts = inlineParts;
  if (count > InlineParts) {
    base::SizeTo([&] { manyParts.resize(count); });
    parts = manyParts.data();
  }
  std::size_t used = 0;
  const auto add = [&](std::string_view text) {
    if (text.empty()) return;
    // A piece that goes on where the last one ended (an ended line's CR LF) joins its part.
    if (used > 0 && static_cast<const char*>(parts[used - 1].iov_base) + parts[used - 1].iov_len ==
                        text.data()) {
      parts[used - 1].iov_len += text.size();
      return;
    }
    parts[used++] = {const_cast<char*>(text.data()), text.size()};
  };
  for (const std::string_view* piece = begin; piece != end; ++piece) add(*piece);
  add(ending);
  WriteAll(stream, parts, static_cast<int>(used));
}

}  // namespace

void WriteLine(int stream, std::initializer_list<std::string_view> pieces) {
  WritePieces(stream, pieces.begin(), pieces.end(), LineEnd);
}

void WriteLine(int stream, const std::vector<std::string_view>& pieces) {
  WritePieces(stream, pieces.data(), pieces.data() + pieces.size(), LineEnd);
}

void WriteLine(int stream, const std::string& text) {
  const std::string_view piece = text;
  WritePieces(stream, &piece, &piece + 1, LineEnd);
}

void WriteEndedLine(int stream, const std::string& line) {
  const std::string_view all = line;
  const bool ended = all.size() >= LineEnd.size() && all.substr(all.size() - 2) == LineEnd;
  const std::size_t bodySize = ended ? all.size() - LineEnd.size() : all.size();
  const std::string_view body = all.substr(0, bodySize);
  WritePieces(stream, &body, &body + 1, all.substr(bodySize));  // its own CR LF: one part
}

void WriteTerminalSafeLine(int stream, std::string_view line) {
  iovec whole{const_cast<char*>(line.data()), line.size()};
  WriteAll(stream, &whole, 1);
}

void AppendForTerminal(std::string& out, std::string_view text) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  SplitForTerminal(
      text, [&](std::size_t from, std::size_t count) { out.append(text.data() + from, count); },
      [&](unsigned char c) {
        if (c == '\\') {
          out.append("\\\\");
        } else {
          const char escaped[4] = {'\\', 'x', Digits[c >> 4], Digits[c & 0xF]};
          out.append(escaped, sizeof escaped);
        }
      });
}

void GuardStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read-only: a write to a stream that was closed still fails.
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace cli
