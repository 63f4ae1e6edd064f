#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

// The program's error family. Reports print ClassName() and Message(); the message is a byte
// string and may hold any byte.
namespace base {

class Exception : public std::exception {
 public:
  static constexpr int MaxFrames = 64;

  explicit Exception(std::string message);
  virtual const char* ClassName() const noexcept { return "Exception"; }
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }  // debuggers only

  // The errno of the failed system call this error was raised for (EFOpenError, EReadError and
  // EWriteError take it when given), else 0: tells a shortage of a resource from a fault of the
  // input. A short read at end of file or a refusal of our own records none.
  int SystemError() const noexcept { return systemError_; }

  // Return addresses captured when the object was made; frame 0 lies in the code that raised it.
  const void* const* Frames() const noexcept { return frames_ + skip_; }
  int FrameCount() const noexcept { return count_ > skip_ ? count_ - skip_ : 0; }

 protected:
  // Derived classes pass the number of constructor frames that stand above the raising code.
  Exception(std::string message, int skip, int systemError = 0);

 private:
  std::string message_;
  int systemError_ = 0;
  void* frames_[MaxFrames];
  int count_ = 0;
  int skip_ = 0;
};

// The forms with `systemError` are for a system call that failed, given its errno.
class EFOpenError : public Exception {
 public:
  explicit EFOpenError(const std::string& path);
  EFOpenError(const std::string& path, int systemError);
  const char* ClassName() const noexcept override { return "EFOpenError"; }
};

class EReadError : public Exception {
 public:
  EReadError();
  explicit EReadError(int systemError);
  const char* ClassName() const noexcept override { return "EReadError"; }
};

class EWriteError : public Exception {
 public:
  EWriteError();
  explicit EWriteError(int systemError);
  const char* ClassName() const noexcept override { return "EWriteError"; }
};

class ERangeError : public Exception {
 public:
  ERangeError();
  const char* ClassName() const noexcept override { return "ERangeError"; }
};

class EOutOfMemory : public Exception {
 public:
  EOutOfMemory();
  const char* ClassName() const noexcept override { return "EOutOfMemory"; }
};

class Edecompressionerror : public Exception {
 public:
  explicit Edecompressionerror(const std::string& zlibText);
  const char* ClassName() const noexcept override { return "Edecompressionerror"; }
};

// A console line that could not be written; the message is the system's text for errno.
class EInOutError : public Exception {
 public:
  explicit EInOutError(int errorNumber);
  const char* ClassName() const noexcept override { return "EInOutError"; }
};

// Whether `e` tells of a shortage (memory, disk space, quota, file size, descriptors) rather than
// of the input: work that ran short may succeed when done again with less in flight.
bool IsShortage(const Exception& e) noexcept;
// The same for a system's errno.
bool IsShortage(int systemError) noexcept;

// Loads what backtrace() needs now, so that recording a stack later needs no memory.
void PrepareBacktrace();

// Tries a large request for `bytes` without exceptions first (EOutOfMemory when it fails), since
// some allocators, sanitizers among them, end the process on a failed throwing request.
void RequireMemory(std::size_t bytes);

// Runs `grow` (a reserve or resize of a buffer); a request that memory or the container cannot
// meet becomes EOutOfMemory.
template <typename Grow>
void SizeTo(Grow&& grow) {
  try {
    grow();
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  } catch (const std::length_error&) {
    throw EOutOfMemory();
  }
}

}  // namespace base
