#pragma once

#include <string>
#include <string_view>

#include "cache/catalogue.h"

namespace cli {

// Appends `name` as the JSON members of a listing line: "name" (valid UTF-8 as it is, U+FFFD for
// each byte that is no part of valid UTF-8, control characters, DEL and the C1 controls as \u00XX)
// and, only where a byte had to be replaced, "name_base64" with the exact bytes. What comes out is
// printable ASCII and valid UTF-8 only, so a terminal needs no escaping of it.
void AppendJsonName(std::string& out, std::string_view name);

// Appends one texture's listing line without its ending: name, width, height, format,
// format_name ("DXT1", "DXT5" or null), mip_levels (the levels of the first payload's mip chain,
// the top level counted: 1 without one) and fragments, in that order.
void AppendJsonTexture(std::string& out, const cache::TTexture& texture);

}  // namespace cli
