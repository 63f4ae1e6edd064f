#pragma once

#include <string>

namespace cli {

constexpr int StandardOutput = 1;
constexpr int StandardError = 2;

// Writes `text` and CR LF to the stream in one write, handed to the system at once (no buffer
// holds lines back). A write that fails raises EInOutError with the system's text.
void WriteLine(int stream, const std::string& text);

// The same for a line the caller has already ended with CR LF.
void WriteEndedLine(int stream, const std::string& line);

// Makes sure descriptors 0 to 2 are open (on /dev/null when they were closed), so no file the run
// opens later can take the place of a standard stream.
void GuardStandardStreams();

}  // namespace cli
