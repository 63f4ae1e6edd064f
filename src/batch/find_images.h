#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/file.h"
#include "cache/catalogue.h"
#include "image/formats.h"

// Which image beneath the import folder belongs to which texture.
namespace batch {

// The path of a texture's image beneath the import folder: its name and the format's extension,
// as the export of all textures names its file.
std::string ImagePath(std::string_view name, image::TImageFormat format);

// "Unable to open file "PATH": REASON": an image that is there, or may be, but could not be looked
// at or opened (a folder on the way that cannot be searched, descriptors run out), with the
// system's text for `systemError`.
std::string ImageOpenMessage(std::string_view path, int systemError);

// The same as an error of the family, the errno kept so that a shortage is told from a fault.
class EImageOpenError : public base::Exception {
 public:
  EImageOpenError(std::string_view path, int systemError);
  const char* ClassName() const noexcept override { return "EImageOpenError"; }
};

// One texture that has an image: what its import reads.
struct TImportItem {
  std::size_t Index = 0;  // in the catalogue
  const cache::TTexture* Texture = nullptr;
  image::TImageFormat Format = image::TImageFormat::Png;
  std::uint64_t ImageBytes = 0;  // the image file's size when it was found
  std::string Refusal;           // not empty: refused before any work (two images, no look)
};

// A texture whose image file is the image of a texture later in the catalogue as well: the export
// of all textures writes in catalogue order, so the last of them wrote the file, and the file is
// that one's.
struct TSkippedImage {
  std::size_t Index = 0;  // in the catalogue
  const cache::TTexture* Texture = nullptr;
  const cache::TTexture* Owner = nullptr;  // the last texture whose image the file is
  std::string Path;                        // the owner's path of the file
};

// A name in a folder beneath the import folder that the look found an image at: the folder that
// holds it, its last step and the file read there (a symlink's target).
struct TTakenName {
  base::TFileId Folder;
  std::string Leaf;
  base::TFileId File;  // regular files only; else none
};

struct TFoundImages {
  std::vector<TImportItem> Items;      // in catalogue order
  std::vector<TSkippedImage> Skipped;  // in catalogue order
  std::vector<TTakenName> Taken;       // every image found, skipped ones and refused ones too
};

// Looks for the images of `textures` (catalogue indices `indices`, in catalogue order) beneath
// `folder`, of `format` only where one is given. Gives an item for every texture that has an
// image, and for every texture whose image could not be looked for (refused with
// ImageOpenMessage, naming the first path that failed); two images without a format given make
// an item refused with "Two images for this texture: NAME.tga and NAME.png; remove all but one,
// or import it alone: --match='NAME' --format=png (NAME.png was written last)", the format of the
// file written last suggested.
// Where the images of several of the textures are one name in a folder, which the export wrote
// for each (one name twice, names spelt apart, a folder symlink, letters that differ only in case
// on a folder that ignores case), the file belongs to the last of them, and each of the others is
// skipped instead; a symlink or hard link made since is a name of its own.
// EOutOfMemory.
TFoundImages FindImages(const std::vector<cache::TTexture>& textures,
                        const std::vector<std::size_t>& indices, int folder,
                        std::optional<image::TImageFormat> format);

// What stands beneath the import folder besides the images the import reads: each entry the walk
// met that no texture takes, and the images it leaves aside by choice.
struct TUnusedEntry {
  enum class TKind {
    File,    // a file or symlink that no texture takes: "Not imported(PATH): ..."
    Folder,  // a folder the walk did not look into: "Not looked into(PATH): ..."
  };
  TKind Kind = TKind::File;
  std::string Path;    // beneath the import folder, as the walk found it
  std::string Reason;  // "no texture of that name", the system's text, ...
  std::string Hint;    // "ui/hud/button takes ui/hud/button.png"; empty where no name is close
};

struct TFolderAccount {
  // In the walk's order (by name, a folder's entries after it): the unused images and files named
  // close to a texture, the symlinks that lead out, the folders not looked into.
  std::vector<TUnusedEntry> Unused;
  // The other unused files: no image by their extension and named close to no texture (a game's
  // own files, notes, an editor's backups), with the reason "not an image".
  std::vector<TUnusedEntry> Others;
  std::size_t SetAside = 0;    // images of a selected texture in another format than --format
  std::size_t Unselected = 0;  // images of textures that --match leaves out
};

// The walk beneath the import folder has these bounds: deeper folders, and the entries past the
// last one counted, are not looked into (an entry of the account says so).
constexpr unsigned MaxWalkDepth = 64;
constexpr std::size_t MaxWalkEntries = 1000000;

// Walks every folder beneath `folder` (symlinks are not followed, so the walk never leaves the
// folder nor loops) and accounts for each entry: an image that `found` took (by the name in its
// folder, or as the file a symlink led to) is the import's; this tool's temporary files
// (.morvextexture-*) and the files and folders of `own` (the cache's, where they lie beneath) are
// nobody's business; an image named after a texture that `indices` leaves out, or in another
// format than `format`, is counted; every other entry is unused, with the reason (no texture of
// that name, an image type the import does not read, a symlink that leads out of the folder) and,
// where a texture's name is close (the same name in another case, a doubled extension, the same
// leaf in another folder), the hint that names its image. A folder that cannot be read, one
// deeper than MaxWalkDepth and the entries past MaxWalkEntries are not looked into. Reads only.
// EOutOfMemory.
TFolderAccount AccountForFolder(const std::vector<cache::TTexture>& textures,
                                const std::vector<std::size_t>& indices, int folder,
                                std::optional<image::TImageFormat> format,
                                const TFoundImages& found, const std::vector<base::TFileId>& own);

}  // namespace batch
