#include "batch/find_images.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <tuple>
#include <unordered_map>

#include "base/text.h"
#include "batch/options.h"
#include "output/beneath.h"
#include "output/temp_file.h"

namespace batch {
namespace {

// "Two images for this texture: ..." for every count of images a texture can have.
constexpr const char* CountWords[] = {"", "", "Two", "Three"};
static_assert(std::size(CountWords) > std::size(image::ImageFormats),
              "a texture may have an image of every format");

// `name` as a --match pattern that selects it alone, quoted for a shell: fnmatch(3)'s special
// characters escaped, a single quote closed, escaped and opened again.
std::string PatternOf(std::string_view name) {
  std::string quoted = "'";
  for (const char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') quoted += '\\';
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// A --format for the whole import would set aside every other texture's images of the other
// formats, edits among them: the refusal says how to take this texture's image alone.
std::string TooManyImages(std::string_view name, const std::vector<image::TImageFormat>& formats,
                          image::TImageFormat newest) {
  std::string refusal;
  base::SizeTo([&] {
    refusal = std::string(CountWords[formats.size()]) + " images for this texture: ";
    for (std::size_t k = 0; k < formats.size(); ++k) {
      if (k > 0) refusal += k + 1 == formats.size() ? " and " : ", ";
      refusal += ImagePath(name, formats[k]);
    }
    refusal += "; remove all but one, or import it alone: --match=" + PatternOf(name) +
               " --format=" + std::string(image::InfoOf(newest).Name) + " (" +
               ImagePath(name, newest) + " was written last)";
  });
  return refusal;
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
  std::vector<TTakenName> Taken;             // of Formats, in that order
};

bool Newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The images of one texture, of `format` only where one is given.
TLook LookFor(const cache::TTexture& texture, std::size_t index, int folder,
              std::optional<image::TImageFormat> format) {
  TLook look;
  look.Item.Index = index;
  look.Item.Texture = &texture;
  image::TImageFormat newest = image::TImageFormat::Png;
  struct timespec newestTime {};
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
    const bool regular = found.Kind == output::TFileBeneath::TKind::Regular;
    base::SizeTo([&] {
      look.Formats.push_back(info.Format);
      look.Entries.push_back(EntryOf(found, path));
      look.Taken.push_back({found.EntryFolder, path.substr(path.rfind('/') + 1),
                            regular ? base::IdOf(found.Status) : base::TFileId{}});
    });
    look.Item.ImageBytes = static_cast<std::uint64_t>(found.Status.st_size);
    if (look.Formats.size() == 1 || (regular && Newer(found.Status.st_mtim, newestTime))) {
      newest = info.Format;
      newestTime = found.Status.st_mtim;
    }
  }
  if (!look.Formats.empty()) look.Item.Format = look.Formats[0];
  if (look.Item.Refusal.empty() && look.Formats.size() > 1) {
    look.Item.Refusal = TooManyImages(texture.Name, look.Formats, newest);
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
    end = begin + 1;  // a run of equal entries is at least the one it starts with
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
  TFoundImages found;
  for (const std::size_t index : indices) {
    TLook look = LookFor(textures[index], index, folder, format);
    if (look.Formats.empty() && look.Item.Refusal.empty()) continue;
    base::SizeTo([&] {
      found.Taken.insert(found.Taken.end(), look.Taken.begin(), look.Taken.end());
      looks.push_back(std::move(look));
    });
  }
  const auto owners = OwnersOf(looks);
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

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The format whose extension `extension` is, exactly.
std::optional<image::TImageFormat> FormatOfExtension(std::string_view extension) {
  for (const image::TImageFormatInfo& info : image::ImageFormats) {
    if (extension == info.Extension) return info.Format;
  }
  return std::nullopt;
}

// Image types an editor saves that the import does not read (lower case): a file of one of them is
// a likely mistake, worth a line even where no texture's name is close.
constexpr std::string_view OtherImageExtensions[] = {
    ".avif", ".bmp", ".exr", ".gif", ".hdr", ".heic", ".ico",  ".jpeg",
    ".jpg",  ".jxl", ".kra", ".ora", ".pbm", ".pcx",  ".pgm",  ".pnm",
    ".ppm",  ".psd", ".qoi", ".svg", ".tif", ".tiff", ".webp", ".xcf"};

bool IsOtherImage(std::string_view lowerExtension) {
  return std::find(std::begin(OtherImageExtensions), std::end(OtherImageExtensions),
                   lowerExtension) != std::end(OtherImageExtensions);
}

// A texture's name as the walk spells the path of its image, its "" and "." steps left out; none
// for a name that cannot lead to a file beneath the folder.
std::optional<std::string> WalkSpelling(std::string_view name) {
  if (output::MayEscape(name)) return std::nullopt;
  std::string spelt;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view step = name.substr(start, end - start);
    if (!step.empty() && step != ".") {
      if (!spelt.empty()) spelt += '/';
      spelt.append(step);
    }
    start = end + 1;
  }
  return spelt;
}

// The textures by the spelling of their names: exactly (the last of a name, whose image the file
// is), in any case and by the last step alone (the first of each, in catalogue order).
class TNameIndex {
 public:
  explicit TNameIndex(const std::vector<cache::TTexture>& textures) {
    base::SizeTo([&] {
      for (std::size_t k = 0; k < textures.size(); ++k) {
        const std::optional<std::string> spelt = WalkSpelling(textures[k].Name);
        if (!spelt || spelt->empty()) continue;
        exact_[*spelt] = k;
        const std::string lower = Lower(*spelt);
        anyCase_.emplace(lower, k);
        leaves_.emplace(lower.substr(lower.rfind('/') + 1), k);
      }
    });
  }
  std::optional<std::size_t> Exact(const std::string& spelt) const { return Find(exact_, spelt); }
  std::optional<std::size_t> AnyCase(const std::string& spelt) const {
    return Find(anyCase_, Lower(spelt));
  }
  std::optional<std::size_t> ByLeaf(const std::string& leaf) const {
    return Find(leaves_, Lower(leaf));
  }

 private:
  using TMap = std::unordered_map<std::string, std::size_t>;
  static std::optional<std::size_t> Find(const TMap& map, const std::string& key) {
    const auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    return found->second;
  }
  TMap exact_;
  TMap anyCase_;
  TMap leaves_;
};

// One entry of a folder as getdents gives it.
struct TFolderEntry {
  std::string Name;
  ino_t Inode = 0;
  unsigned char Type = DT_UNKNOWN;
  bool operator<(const TFolderEntry& o) const { return Name < o.Name; }
};

class TFolderWalk {
 public:
  TFolderWalk(const std::vector<cache::TTexture>& textures, const std::vector<std::size_t>& indices,
              int root, std::optional<image::TImageFormat> format, const TFoundImages& found,
              const std::vector<base::TFileId>& own)
      : textures_(textures), root_(root), format_(format) {
    base::SizeTo([&] {
      selected_.resize(textures.size());
      for (const std::size_t k : indices) selected_[k] = true;
      for (const TTakenName& taken : found.Taken) {
        names_.emplace(taken.Folder.Device, taken.Folder.Inode, taken.Leaf);
        if (taken.File != base::TFileId{}) files_.emplace(taken.File.Device, taken.File.Inode);
      }
      for (const base::TFileId& id : own) own_.emplace(id.Device, id.Inode);
    });
  }

  TFolderAccount Walk() {
    base::TFile top(::openat(root_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.IsOpen()) {
      NotLookedInto(".", std::strerror(errno));
    } else {
      WalkFolder(top.Fd(), "", 0);
    }
    return std::move(account_);
  }

 private:
  using TId = std::pair<dev_t, ino_t>;

  void Add(std::vector<TUnusedEntry>& to, TUnusedEntry entry) {
    base::SizeTo([&] { to.push_back(std::move(entry)); });
  }
  void NotLookedInto(const std::string& path, std::string reason) {
    Add(account_.Unused, {TUnusedEntry::TKind::Folder, path, std::move(reason), ""});
  }

  // The entries of the folder `fd`, sorted by name; false with errno where it cannot be read.
  bool ReadEntries(int fd, std::vector<TFolderEntry>& entries) {
    alignas(dirent64) char buffer[32 * 1024];
    for (;;) {
      const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        base::SizeTo([&] {
          entries.push_back({std::string(name), static_cast<ino_t>(entry->d_ino), entry->d_type});
        });
      }
      // A folder of more entries than the walk counts is not read to its end.
      if (entries.size() > MaxWalkEntries) break;
    }
    std::sort(entries.begin(), entries.end());
    return true;
  }

  void WalkFolder(int fd, const std::string& path, unsigned depth) {
    struct stat here;
    std::vector<TFolderEntry> entries;
    if (::fstat(fd, &here) != 0 || !ReadEntries(fd, entries)) {
      NotLookedInto(path.empty() ? "." : path, std::strerror(errno));
      return;
    }
    for (const TFolderEntry& entry : entries) {
      if (++counted_ > MaxWalkEntries) {
        stopped_ = true;
        NotLookedInto(path.empty() ? "." : path,
                      "more than " + base::Decimal(static_cast<std::int64_t>(MaxWalkEntries)) +
                          " entries beneath the folder; the rest are not accounted for");
        return;
      }
      if (entry.Name.compare(0, output::TemporaryPrefix.size(), output::TemporaryPrefix) == 0) continue;
      std::string entryPath;
      base::SizeTo([&] { entryPath = path.empty() ? entry.Name : path + "/" + entry.Name; });
      unsigned char type = entry.Type;
      if (type == DT_UNKNOWN) {
        struct stat seen;
        if (::fstatat(fd, entry.Name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISDIR(seen.st_mode) ? DT_DIR : S_ISLNK(seen.st_mode) ? DT_LNK : DT_REG;
        }
      }
      const TId id{here.st_dev, entry.Inode};
      if (own_.count(id) != 0) continue;
      if (type == DT_DIR) {
        WalkInto(fd, entry.Name, entryPath, depth + 1);
        if (stopped_) return;
        continue;
      }
      if (names_.count({here.st_dev, here.st_ino, entry.Name}) != 0) continue;
      if (type == DT_LNK) {
        Link(fd, entry.Name, entryPath);
      } else if (files_.count(id) == 0) {  // no symlink's target read, nor a link of one
        Classify(entryPath, nullptr);
      }
    }
  }

  void WalkInto(int parent, const std::string& name, const std::string& path, unsigned depth) {
    if (depth > MaxWalkDepth) {
      NotLookedInto(path, "more than " + base::Decimal(MaxWalkDepth) + " folders deep");
      return;
    }
    const base::TFile child(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.IsOpen()) {
      NotLookedInto(path, std::strerror(errno));
      return;
    }
    WalkFolder(child.Fd(), path, depth);
  }

  // A symlink is walked where it leads, when that is beneath the folder.
  void Link(int fd, const std::string& name, const std::string& path) {
    const output::TFileBeneath target = output::OpenFileBeneath(root_, path);
    struct stat followed;
    const bool there = ::fstatat(fd, name.c_str(), &followed, 0) == 0;
    switch (target.Kind) {
      case output::TFileBeneath::TKind::Regular:
        return Classify(path, nullptr);
      case output::TFileBeneath::TKind::Special:
        if (there && S_ISDIR(followed.st_mode)) return;  // a folder beneath, walked where it is
        return Classify(path, nullptr);
      case output::TFileBeneath::TKind::Failed:
        return Add(account_.Unused,
                   {TUnusedEntry::TKind::File, path, std::strerror(target.Error), ""});
      case output::TFileBeneath::TKind::Missing:
        break;
    }
    Classify(path, there ? "a symlink that leads out of the folder (the import follows only "
                           "relative links that stay beneath it)"
                         : "a symlink to nothing");
  }

  const TNameIndex& Index() {
    if (!index_) index_.emplace(textures_);
    return *index_;
  }

  // The unused entry at `path`, a file or a symlink (`linkReason`: one that reads nothing).
  void Classify(const std::string& path, const char* linkReason) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string leaf = path.substr(folder.size());
    const auto [bare, extension] = SplitExtension(leaf);
    const std::string stem = folder + bare;
    const std::optional<image::TImageFormat> exact = FormatOfExtension(extension);
    const std::optional<image::TImageFormat> anyCase = FormatOfExtension(Lower(extension));
    if (linkReason == nullptr && exact) {
      if (const std::optional<std::size_t> k = Index().Exact(stem)) {
        if (!selected_[*k]) {
          ++account_.Unselected;
        } else if (format_ && *format_ != *exact) {
          ++account_.SetAside;
        }
        return;  // otherwise the texture's own image, come since the look
      }
    }
    // The texture whose name is close: the same in another case, the name under a doubled
    // extension, or the same last step in another folder.
    std::optional<std::size_t> close = Index().AnyCase(stem);
    const auto [inner, innerExtension] = SplitExtension(bare);
    const bool doubled = FormatOfExtension(Lower(innerExtension)).has_value();
    if (!close && doubled) close = Index().AnyCase(folder + inner);
    if (!close) close = Index().ByLeaf(doubled ? inner : bare);
    TUnusedEntry unused;
    unused.Path = path;
    if (close) {
      const std::string_view name = textures_[*close].Name;
      const std::string image =
          ImagePath(name, format_.value_or(anyCase.value_or(image::TImageFormat::Png)));
      if (image != path) unused.Hint = std::string(name) + " takes " + image;
    }
    if (linkReason != nullptr) {
      unused.Reason = linkReason;
    } else if (anyCase) {
      unused.Reason = "no texture of that name";
    } else {
      unused.Reason = "not an image the import reads (" + ExtensionList() + ")";
      if (unused.Hint.empty() && !IsOtherImage(Lower(extension))) {
        unused.Reason = "not an image";
        return Add(account_.Others, std::move(unused));
      }
    }
    Add(account_.Unused, std::move(unused));
  }

  // "name" and ".ext" of "name.ext"; a leading dot starts no extension.
  static std::pair<std::string, std::string> SplitExtension(const std::string& leaf) {
    const std::size_t dot = leaf.rfind('.');
    if (dot == std::string::npos || dot == 0) return {leaf, ""};
    return {leaf.substr(0, dot), leaf.substr(dot)};
  }

  static std::string ExtensionList() {
    std::string list;
    for (std::size_t k = 0; k < std::size(image::ImageFormats); ++k) {
      if (k > 0) list += k + 1 == std::size(image::ImageFormats) ? " or " : ", ";
      list += image::ImageFormats[k].Extension;
    }
    return list;
  }

  const std::vector<cache::TTexture>& textures_;
  const int root_;
  const std::optional<image::TImageFormat> format_;
  std::vector<bool> selected_;
  std::set<std::tuple<dev_t, ino_t, std::string>> names_;  // taken: (folder, leaf)
  std::set<TId> files_;                                    // taken: the files read
  std::set<TId> own_;
  std::optional<TNameIndex> index_;  // made at the first entry that needs it
  TFolderAccount account_;
  std::size_t counted_ = 0;
  bool stopped_ = false;
};

}  // namespace

TFolderAccount AccountForFolder(const std::vector<cache::TTexture>& textures,
                                const std::vector<std::size_t>& indices, int folder,
                                std::optional<image::TImageFormat> format,
                                const TFoundImages& found, const std::vector<base::TFileId>& own) {
  return TFolderWalk(textures, indices, folder, format, found, own).Walk();
}

}  // namespace batch
