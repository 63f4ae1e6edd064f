#include "cli/console.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/errors.h"

namespace cli {

void WriteLine(int stream, const std::string& text) {
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text).append("\r\n");
  WriteEndedLine(stream, line);
}

void WriteEndedLine(int stream, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(stream, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::EInOutError(errno);
    if (n == 0) throw base::EInOutError(EIO);
    done += static_cast<std::size_t>(n);
  }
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
