#pragma once

#include <string>

// Names of every kind of byte a catalogue may hold, each with the two forms the tool gives it:
// escaped for a terminal (cli::AppendForTerminal) and as the JSON listing writes it
// (cli::AppendJsonName). One table, so both writers are held to the same kinds of bytes.
namespace testing_support {

struct TNameBytes {
  const char* Label;
  std::string Name;
  std::string OnTerminal;  // what AppendForTerminal appends
  std::string InJson;      // what AppendJsonName appends: "name", and "name_base64" where needed
};

// `count` times U+FFFD, as JSON shows bytes that are no part of valid UTF-8.
inline std::string Replacements(int count) {
  std::string out;
  for (int k = 0; k < count; ++k) out += "\xEF\xBF\xBD";
  return out;
}

inline std::string JsonName(const std::string& text) { return "\"name\":\"" + text + "\""; }

// A name with bytes replaced by U+FFFD in `text`: its exact bytes follow in base64.
inline std::string JsonReplaced(const std::string& text, const std::string& base64) {
  return JsonName(text) + ",\"name_base64\":\"" + base64 + "\"";
}

inline const TNameBytes NameKinds[] = {
    {"plain ASCII", "grass/dirt 01.tga", "grass/dirt 01.tga", JsonName("grass/dirt 01.tga")},
    {"empty", "", "", JsonName("")},
    {"window title: ESC ] 0 ; title BEL", "\x1b]0;title\x07", "\\x1B]0;title\\x07",
     JsonName("\\u001b]0;title\\u0007")},
    {"colour: ESC [ 31 m", "red\x1b[31m!", "red\\x1B[31m!", JsonName("red\\u001b[31m!")},
    {"CR LF inside a name", "a\r\nb", "a\\x0D\\x0Ab", JsonName("a\\u000d\\u000ab")},
    {"zero byte and tab", std::string("a\0\tb", 4), "a\\x00\\x09b", JsonName("a\\u0000\\u0009b")},
    {"DEL", "a\x7f", "a\\x7F", JsonName("a\\u007f")},
    {"C1 controls U+0080 and U+009F", "\xc2\x80\xc2\x9f", "\\xC2\\x80\\xC2\\x9F",
     JsonName("\\u0080\\u009f")},
    {"U+00A0 follows the C1 controls and is kept", "\xc2\xa0", "\xc2\xa0", JsonName("\xc2\xa0")},
    {"valid multibyte UTF-8 kept", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
     "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
     JsonName("caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80")},
    {"U+10FFFF is the last code point kept", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf",
     JsonName("\xf4\x8f\xbf\xbf")},
    {"byte FF", "a\xff", "a\\xFF", JsonReplaced("a" + Replacements(1), "Yf8=")},
    {"lone continuation byte", "\x80x", "\\x80x", JsonReplaced(Replacements(1) + "x", "gHg=")},
    {"CSI as one byte",
     "\x9b"
     "31m",
     "\\x9B31m", JsonReplaced(Replacements(1) + "31m", "mzMxbQ==")},
    {"truncated sequence at the end", "\xe6\x97", "\\xE6\\x97",
     JsonReplaced(Replacements(2), "5pc=")},
    {"truncated sequence before ASCII", "\xe6\x97z", "\\xE6\\x97z",
     JsonReplaced(Replacements(2) + "z", "5pd6")},
    {"overlong slash C0 AF", "\xc0\xaf", "\\xC0\\xAF", JsonReplaced(Replacements(2), "wK8=")},
    {"overlong three bytes E0 80 AF", "\xe0\x80\xaf", "\\xE0\\x80\\xAF",
     JsonReplaced(Replacements(3), "4ICv")},
    {"overlong four bytes F0 8F BF BF", "\xf0\x8f\xbf\xbf", "\\xF0\\x8F\\xBF\\xBF",
     JsonReplaced(Replacements(4), "8I+/vw==")},
    {"surrogate ED A0 80", "\xed\xa0\x80", "\\xED\\xA0\\x80",
     JsonReplaced(Replacements(3), "7aCA")},
    {"past U+10FFFF: F4 90 80 80", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80",
     JsonReplaced(Replacements(4), "9JCAgA==")},
    {"backslash doubled, so an escape is never ambiguous", "a\\x1B", "a\\\\x1B",
     JsonName("a\\\\x1B")},
    {"quotes, which only JSON escapes", "say \"hi\"", "say \"hi\"", JsonName("say \\\"hi\\\"")},
};

}  // namespace testing_support
