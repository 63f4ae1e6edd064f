#include "batch/find_images.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <tuple>

#include "batch/options.h"
#include "output/beneath.h"

namespace batch {
namespace {

// "Two images for this texture: ..." for every count of images a texture can have.
constexpr const char* CountWords[] = {"", "", "Two", "Three"};
static_assert(std::size(CountWords) > std::size(image::ImageFormats),
              "a texture may have an image of every format");

std::string TooManyImages(std::string_view name, const std::vector<image::TImageFormat>& formats) {
  std::string refusal = std::string(CountWords[formats.size()]) + " images for this texture: ";
  for (std::size_t k = 0; k < formats.size(); ++k) {
    if (k > 0) refusal += k + 1 == formats.size() ? " and " : ", ";
    refusal += ImagePath(name, formats[k]);
  }
  return refusal + "; --format= chooses";
}

// The name in a folder that an image path leads to: what the export of all textures wrote, once
// for each texture whose path leads there. A file of one link is one such name wherever it is
// reached from (names spelt apart, a folder symlink, letters that differ in case where case does
// not count); a file of several is one name in each folder that links it (a hard link made after
// the export is a name of its own, as the export would have replaced it).
struct TEntry {
  base::TFileId File;
  base::TFileId Folder;  // of a file of several links; else none
  std::string Leaf;      // its name there; else empty
  bool operator<(const TEntry& o) const {
    return std::tie(File.Device, File.Inode, Folder.Device, Folder.Inode, Leaf) <
           std::tie(o.File.Device, o.File.Inode, o.Folder.Device, o.Folder.Inode, o.Leaf);
  }
  bool operator==(const TEntry& o) const {
    return File == o.File && Folder == o.Folder && Leaf == o.Leaf;
  }
};

TEntry EntryOf(const output::TFileBeneath& found, const std::string& path) {
  TEntry entry;
  entry.File = found.Entry;
  if (found.EntryLinks > 1) {
    entry.Folder = found.EntryFolder;
    base::SizeTo([&] { entry.Leaf = path.substr(path.rfind('/') + 1); });
  }
  return entry;
}

// What one texture has beneath the folder.
struct TLook {
  TImportItem Item;
  std::vector<image::TImageFormat> Formats;  // of the images there
  std::vector<TEntry> Entries;               // of Formats, in that order
};

// The images of one texture, of `format` only where one is given.
TLook LookFor(const cache::TTexture& texture, std::size_t index, int folder,
              std::optional<image::TImageFormat> format) {
  TLook look;
  look.Item.Index = index;
  look.Item.Texture = &texture;
  for (const image::TImageFormatInfo& info : image::ImageFormats) {
    if (format && *format != info.Format) continue;
    const std::string path = ImagePath(texture.Name, info.Format);
    const output::TFileBeneath found = output::OpenFileBeneath(folder, path);
    if (found.Kind == output::TFileBeneath::TKind::Missing) continue;
    if (found.Kind == output::TFileBeneath::TKind::Failed) {
      // Whatever else there is, what could not be looked at might be an image too.
      if (look.Item.Refusal.empty()) look.Item.Refusal = ImageOpenMessage(path, found.Error);
      continue;
    }
    base::SizeTo([&] {
      look.Formats.push_back(info.Format);
      look.Entries.push_back(EntryOf(found, path));
    });
    look.Item.ImageBytes = static_cast<std::uint64_t>(found.Status.st_size);
  }
  if (!look.Formats.empty()) look.Item.Format = look.Formats[0];
  if (look.Item.Refusal.empty() && look.Formats.size() > 1) {
    look.Item.Refusal = TooManyImages(texture.Name, look.Formats);
  }
  return look;
}

// The look whose image a file is, and that image's format.
struct TOwner {
  std::size_t Look = 0;
  image::TImageFormat Format = image::TImageFormat::Png;
};

// For each look, the later one that the file of one of its images belongs to: the last look with
// an image in that file. None where each of its files is its own.
std::vector<std::optional<TOwner>> OwnersOf(const std::vector<TLook>& looks) {
  struct TClaim {
    TEntry Entry;
    TOwner Claimer;
  };
  std::vector<TClaim> claims;
  for (std::size_t k = 0; k < looks.size(); ++k) {
    for (std::size_t f = 0; f < looks[k].Entries.size(); ++f) {
      base::SizeTo([&] { claims.push_back({looks[k].Entries[f], {k, looks[k].Formats[f]}}); });
    }
  }
  std::sort(claims.begin(), claims.end(), [](const TClaim& a, const TClaim& b) {
    return a.Entry < b.Entry || (a.Entry == b.Entry && a.Claimer.Look < b.Claimer.Look);
  });
  std::vector<std::optional<TOwner>> owners;
  base::SizeTo([&] { owners.resize(looks.size()); });
  for (std::size_t begin = 0, end = 0; begin < claims.size(); begin = end) {
    while (end < claims.size() && claims[end].Entry == claims[begin].Entry) ++end;
    const TOwner& last = claims[end - 1].Claimer;
    for (std::size_t c = begin; c + 1 < end; ++c) {
      std::optional<TOwner>& owner = owners[claims[c].Claimer.Look];
      if (claims[c].Claimer.Look != last.Look && (!owner || owner->Look < last.Look)) owner = last;
    }
  }
  return owners;
}

}  // namespace

std::string ImagePath(std::string_view name, image::TImageFormat format) {
  return BatchOutputPath(name, format);
}

std::string ImageOpenMessage(std::string_view path, int systemError) {
  std::string message;
  base::SizeTo([&] {
    message.append("Unable to open file \"").append(path).append("\": ");
    message.append(std::strerror(systemError));
  });
  return message;
}

__attribute__((noinline)) EImageOpenError::EImageOpenError(std::string_view path, int systemError)
    : Exception(ImageOpenMessage(path, systemError), 1, systemError) {}

TFoundImages FindImages(const std::vector<cache::TTexture>& textures,
                        const std::vector<std::size_t>& indices, int folder,
                        std::optional<image::TImageFormat> format) {
  std::vector<TLook> looks;
  for (const std::size_t index : indices) {
    TLook look = LookFor(textures[index], index, folder, format);
    if (look.Formats.empty() && look.Item.Refusal.empty()) continue;
    base::SizeTo([&] { looks.push_back(std::move(look)); });
  }
  const auto owners = OwnersOf(looks);
  TFoundImages found;
  for (std::size_t k = 0; k < looks.size(); ++k) {
    if (!owners[k]) {
      base::SizeTo([&] { found.Items.push_back(std::move(looks[k].Item)); });
      continue;
    }
    const TLook& owner = looks[owners[k]->Look];
    TSkippedImage skipped;
    skipped.Index = looks[k].Item.Index;
    skipped.Texture = looks[k].Item.Texture;
    skipped.Owner = owner.Item.Texture;
    skipped.Path = ImagePath(owner.Item.Texture->Name, owners[k]->Format);
    base::SizeTo([&] { found.Skipped.push_back(std::move(skipped)); });
  }
  return found;
}

}  // namespace batch
