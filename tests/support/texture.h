#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/blocks.h"

// The one description of a texture in a fixture cache: its catalogue entry and what the data file
// holds for it. The cache writer (support/cache_writer.h) turns a list of them into the two files.
namespace testing_support {

// One fragment as the catalogue lists it.
struct TFragmentRecord {
  std::uint8_t Type = 1;
  std::uint32_t Offset = 0;
  std::uint32_t PackedSize = 0;
  std::uint32_t UnpackedSize = 0;
};

// How a stored payload is spoiled.
enum class TPayloadFault {
  None,
  WrongHeader,  // the stream starts 78 DA instead of 78 9C
  BadDeflate,   // the first deflate block has the reserved type 3
  CutShort,     // only half the deflate data is counted as packed
};

struct TFixtureTexture {
  std::string Name;  // any bytes, zero bytes included
  std::uint16_t Format = FormatDXT1;
  std::uint16_t Width = 4;
  std::uint16_t Height = 4;
  std::string Blocks;  // the unpacked payload, stored compressed as the entry's one fragment
  TPayloadFault Fault = TPayloadFault::None;  // how that stream is spoiled
  bool HasFragment = true;                    // false: no fragment, nothing stored
  // Entries made by hand, for lists and for catalogues a reader must refuse. When given, the entry
  // lists exactly these fragments and Blocks, Fault and HasFragment are not used.
  std::optional<std::vector<TFragmentRecord>> Fragments;
  std::optional<std::int32_t> NameLength;     // written instead of Name.size(); Name still follows
  std::optional<std::int32_t> FragmentCount;  // written instead of the number of fragments
};

// A DXT1 texture of `width` x `height` pixels, all of `color` (RGB 565).
inline TFixtureTexture Solid(const std::string& name, std::uint16_t color = 0xF800,
                             std::uint16_t width = 4, std::uint16_t height = 4) {
  TFixtureTexture texture;
  texture.Name = name;
  texture.Width = width;
  texture.Height = height;
  texture.Blocks = Repeat(SolidDxt1(color), std::size_t{width / 4u} * (height / 4u));
  return texture;
}

// A 4x4 DXT1 texture whose entry lists no fragment.
inline TFixtureTexture Bare(const std::string& name) {
  TFixtureTexture texture;
  texture.Name = name;
  texture.HasFragment = false;
  return texture;
}

// `texture` with its stored stream spoiled as `fault` names.
inline TFixtureTexture Spoiled(TFixtureTexture texture, TPayloadFault fault) {
  texture.Fault = fault;
  return texture;
}

// A texture whose entry lists the given fragments; nothing of it is stored.
inline TFixtureTexture Listed(const std::string& name, std::uint16_t format, std::uint16_t width,
                              std::uint16_t height, std::vector<TFragmentRecord> fragments) {
  TFixtureTexture texture;
  texture.Name = name;
  texture.Format = format;
  texture.Width = width;
  texture.Height = height;
  texture.Fragments = std::move(fragments);
  return texture;
}

}  // namespace testing_support
