/*
 * Builds the text of one texture's JSON object piece by piece at the end of a string the caller
 * owns. AppendJsonTexture writes the members in a fixed order and leaves the name to
 * AppendJsonName, which escapes it and, only when the escaping lost a byte, adds the exact bytes
 * in base64. Nothing is kept between calls, and text already in the string stays.
 */
#include "cli/json_listing.h"

#include "base/text.h"
#include "image/mip_chain.h"

namespace cli {
namespace {

constexpr char HexDigits[] = "0123456789abcdef";

// Takes three bytes at a time as 24 bits and writes them as four groups of six; one or two bytes
// left over are padded with "=". A single byte 0xFF gives v = 0xFF0000, groups 63 and 48, so
// "/w==".
void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char Alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to unsigned char matters: a negative char would set bits above the 24, and v >> 18
    // could then index past the alphabet.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
    const unsigned v = b(0) << 16 | b(1) << 8 | b(2);
    const char quad[4] = {Alphabet[v >> 18], Alphabet[v >> 12 & 63], Alphabet[v >> 6 & 63],
                          Alphabet[v & 63]};
    out.append(quad, 4);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
  const char quad[4] = {Alphabet[v >> 18], Alphabet[v >> 12 & 63],
                        rest == 2 ? Alphabet[v >> 6 & 63] : '=', '='};
  out.append(quad, 4);
}

// Returns whether a byte had to be replaced.
bool AppendJsonString(std::string& out, std::string_view text) {
  bool replaced = false;
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = base::Utf8SequenceLength(text.substr(i));
      if (length == 0) {
        out.append("\xEF\xBF\xBD");  // U+FFFD
        replaced = true;
        // Only one byte is skipped, so a valid sequence that starts right after the bad byte is
        // still found.
        ++i;
      } else if (base::IsC1Control(text.substr(i), length)) {
        const auto code = static_cast<unsigned char>(text[i + 1]);
        const char escaped[6] = {'\\', 'u', '0', '0', HexDigits[code >> 4], HexDigits[code & 15]};
        out.append(escaped, 6);
        i += 2;
      } else {
        out.append(text.data() + i, length);
        i += length;
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      const char escaped[6] = {'\\', 'u', '0', '0', HexDigits[c >> 4], HexDigits[c & 15]};
      out.append(escaped, 6);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
  return replaced;
}

}  // namespace

void AppendJsonName(std::string& out, std::string_view name) {
  out.append("\"name\":");
  if (!AppendJsonString(out, name)) return;
  out.append(",\"name_base64\":\"");
  AppendBase64(out, name);
  out.push_back('"');
}

void AppendJsonTexture(std::string& out, const cache::TTexture& texture) {
  out.push_back('{');
  AppendJsonName(out, texture.Name);
  out.append(",\"width\":");
  base::AppendDecimal(out, texture.Width);
  out.append(",\"height\":");
  base::AppendDecimal(out, texture.Height);
  out.append(",\"format\":");
  base::AppendDecimal(out, texture.Format);
  out.append(",\"format_name\":");
  out.append(texture.Format == cache::FormatDXT1   ? "\"DXT1\""
             : texture.Format == cache::FormatDXT5 ? "\"DXT5\""
                                                   : "null");
  // From the sizes alone: the listing reads the catalogue, never the data file.
  const std::uint32_t unpacked = texture.Fragments.empty() ? 0 : texture.Fragments[0].UnpackedSize;
  out.append(",\"mip_levels\":");
  base::AppendDecimal(
      out,
      static_cast<std::int64_t>(
          image::FindMipChain(texture.Format, texture.Width, texture.Height, unpacked).Levels));
  out.append(",\"fragments\":[");
  // The comma goes before each fragment but the first, so a texture without fragments gives
  // "fragments":[].
  bool first = true;
  for (const cache::TFragment& fragment : texture.Fragments) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"offset\":");
    base::AppendDecimal(out, fragment.Offset);
    out.append(",\"packed_size\":");
    base::AppendDecimal(out, fragment.PackedSize);
    out.append(",\"unpacked_size\":");
    base::AppendDecimal(out, fragment.UnpackedSize);
    out.push_back('}');
  }
  out.append("]}");
}

}  // namespace cli
