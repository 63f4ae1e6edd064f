#include "base/errors.h"

#include <errno.h>
#include <execinfo.h>

#include <cstring>
#include <utility>

namespace base {

// Constructors stay out of line so the number of frames between backtrace() and the raising code
// is fixed: one for Exception itself, two for a derived class.
__attribute__((noinline)) Exception::Exception(std::string message)
    : Exception(std::move(message), 1) {}

__attribute__((noinline)) Exception::Exception(std::string message, int skip, int systemError)
    : message_(std::move(message)), systemError_(systemError), skip_(skip) {
  count_ = ::backtrace(frames_, MaxFrames);
  ++skip_;  // this delegating or derived constructor frame itself
}

// errno comes as an argument, read before building the message can change it.
__attribute__((noinline)) EFOpenError::EFOpenError(const std::string& path)
    : Exception("Unable to open file \"" + path + "\"", 1) {}
__attribute__((noinline)) EFOpenError::EFOpenError(const std::string& path, int systemError)
    : Exception("Unable to open file \"" + path + "\"", 1, systemError) {}
__attribute__((noinline)) EReadError::EReadError() : Exception("Stream read error", 1) {}
__attribute__((noinline)) EReadError::EReadError(int systemError)
    : Exception("Stream read error", 1, systemError) {}
__attribute__((noinline)) EWriteError::EWriteError() : Exception("Stream write error", 1) {}
__attribute__((noinline)) EWriteError::EWriteError(int systemError)
    : Exception("Stream write error", 1, systemError) {}
__attribute__((noinline)) ERangeError::ERangeError() : Exception("Range check error", 1) {}
__attribute__((noinline)) EOutOfMemory::EOutOfMemory() : Exception("Out of memory", 1) {}
__attribute__((noinline)) Edecompressionerror::Edecompressionerror(const std::string& zlibText)
    : Exception(zlibText, 1) {}
__attribute__((noinline)) EInOutError::EInOutError(int errorNumber)
    : Exception(std::strerror(errorNumber), 1) {}

bool IsShortage(int systemError) noexcept {
  switch (systemError) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool IsShortage(const Exception& e) noexcept {
  return dynamic_cast<const EOutOfMemory*>(&e) != nullptr || IsShortage(e.SystemError());
}

void RequireMemory(std::size_t bytes) {
  if (bytes < (std::size_t{1} << 20)) return;  // small requests fail, if ever, as std::bad_alloc
  void* probe = ::operator new(bytes, std::nothrow);
  if (probe == nullptr) throw EOutOfMemory();
  ::operator delete(probe);  // untouched pages: the request costs address space only
}

void PrepareBacktrace() {
  void* frame;
  ::backtrace(&frame, 1);
}

}  // namespace base
