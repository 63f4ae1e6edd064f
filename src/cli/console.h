#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

constexpr int StandardOutput = 1;
constexpr int StandardError = 2;

// Writes the pieces one after the other, then CR LF, as one line handed to the system at once (no
// buffer holds lines back). The pieces are never joined: into a pipe or a file they go out as
// they are with writev, partial writes continued. When the stream is a terminal, the line is
// built once with every piece escaped by AppendForTerminal, so a name cannot drive the terminal.
// Standard output and standard error are asked once whether they are terminals, other
// descriptors on every line. A write that fails raises EInOutError with the system's text.
void WriteLine(int stream, std::initializer_list<std::string_view> pieces);

// The same for pieces counted at run time.
void WriteLine(int stream, const std::vector<std::string_view>& pieces);

// The same for a line of one piece.
void WriteLine(int stream, const std::string& text);

// The same for a line the caller has already ended with CR LF; on a terminal that ending is kept
// and only what stands before it is escaped.
void WriteEndedLine(int stream, const std::string& line);

// The same for a line, ended with CR LF by the caller, that holds nothing a terminal must be kept
// from (printable ASCII and valid UTF-8 that is no control, as JSON text after its escaping):
// written as it is, also to a terminal, where escaping would double its backslashes.
void WriteTerminalSafeLine(int stream, std::string_view line);

// Appends `text` as a terminal should show it, as `ls` does: printable ASCII and valid UTF-8 as
// they are; a backslash as two; bytes below 0x20, 0x7F, the C1 controls (C2 80 to C2 9F) and
// every byte that is no part of valid UTF-8 (overlong forms, surrogates, code points past
// U+10FFFF, cut sequences) as \xHH with two uppercase hex digits.
void AppendForTerminal(std::string& out, std::string_view text);

// Makes sure descriptors 0 to 2 are open (on /dev/null when they were closed), so no file the run
// opens later can take the place of a standard stream.
void GuardStandardStreams();

}  // namespace cli
