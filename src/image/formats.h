#pragma once

#include <string_view>

namespace image {

// The file formats an export can write. The list is written once, here: the option parser takes
// the names from it and the export of all textures the extensions.
enum class TImageFormat { Tga, Png, Dds };

struct TImageFormatInfo {
  TImageFormat Format;
  std::string_view Name;       // as --format spells it
  std::string_view Extension;  // appended to a texture's name by the export of all textures
};

inline constexpr TImageFormatInfo ImageFormats[] = {
    {TImageFormat::Tga, "tga", ".tga"},
    {TImageFormat::Png, "png", ".png"},
    {TImageFormat::Dds, "dds", ".dds"},
};

constexpr const TImageFormatInfo& InfoOf(TImageFormat format) {
  return ImageFormats[static_cast<int>(format)];
}

}  // namespace image
