#include "batch/import_texture.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "image/dxt.h"
#include "image/mip_levels.h"
#include "image/read_image.h"
#include "image/texture.h"
#include "output/beneath.h"

namespace batch {
namespace {

TImportOutcome Refused(std::string message) {
  TImportOutcome outcome;
  outcome.State = TImportOutcome::TState::Refused;
  outcome.Message = std::move(message);
  return outcome;
}

TImportOutcome OutcomeOf(TImportOutcome::TState state) {
  TImportOutcome outcome;
  outcome.State = state;
  return outcome;
}

bool SamePixels(const image::TRaster& a, const image::TRaster& b) {
  return a.Width() == b.Width() && a.Height() == b.Height() &&
         std::memcmp(a.BottomUp(), b.BottomUp(), a.ByteSize()) == 0;
}

// The colours of `decoded` (the texture's decode, of the image's size) under the pixels of `image`
// whose alpha is 0: they show no colour of their own, and editors that clear them on saving would
// otherwise make an untouched image count as changed and re-encode its visible pixels.
void TakeHiddenColours(image::TRaster& image, const image::TRaster& decoded) {
  for (std::size_t y = 0; y < image.Height(); ++y) {
    image::TColor* pixel = image.Row(y);
    const image::TColor* under = decoded.Row(y);
    for (std::size_t x = 0; x < image.Width(); ++x) {
      if (pixel[x].A != 0) continue;
      pixel[x].B = under[x].B;
      pixel[x].G = under[x].G;
      pixel[x].R = under[x].R;
    }
  }
}

// The pixels of alpha 1 to 254 in the whole blocks of `raster`; those outside lie in no block.
std::size_t HalfTransparentPixels(const image::TRaster& raster) {
  std::size_t count = 0;
  const std::size_t width = raster.Width() / 4u * 4u;
  for (std::size_t y = 0; y < raster.Height() / 4u * 4u; ++y) {
    const image::TColor* pixel = raster.Row(y);
    for (std::size_t x = 0; x < width; ++x) count += pixel[x].A != 0 && pixel[x].A != 255;
  }
  return count;
}

// The texture as its export decodes it today: without -n, as the TGA export decodes; a DDS is
// compared block by block. The texture's own errors come first, as its export gives them.
image::TDecodedTexture DecodeToday(const cache::TTexture& texture, const TImportItem& item,
                                   const TImportOptions& options) {
  if (texture.Fragments.empty()) throw base::Exception("Texture has no fragments");
  const cache::TFragment& first = texture.Fragments[0];
  image::TDecodeOptions decode;
  decode.DataFile = options.DataFile;
  decode.Format =
      item.Format == image::TImageFormat::Dds ? image::TImageFormat::Dds : image::TImageFormat::Tga;
  return image::DecodeTexture(texture.Format, first.Offset, first.PackedSize, first.UnpackedSize,
                              texture.Width, texture.Height, decode);
}

// What the import makes of a texture: its size from now on and the levels its payload holds.
struct TShape {
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  bool Resized = false;  // another size than the catalogue entry's
  // The chain's levels, the top level first, when they are made anew; else the top level alone.
  std::vector<image::TMipLevel> Levels;
};

// The size and levels of the new payload for an image of `image`'s size. Refuses a size that no
// catalogue entry can hold and a chain that cannot be kept at another size.
TShape ShapeOf(const cache::TTexture& texture, image::TImageSize image,
               const image::TMipChain& chain, const TImportOptions& options) {
  TShape shape;
  shape.Resized = image.Width != texture.Width || image.Height != texture.Height;
  if (shape.Resized && (image.Width == 0 || image.Height == 0)) {
    throw base::Exception("Image is " + std::to_string(image.Width) + "x" +
                          std::to_string(image.Height) + ", a texture's sides are 1 to 65535");
  }
  if (shape.Resized && chain.Found() && options.Mips == TMipLevels::Keep) {
    throw base::Exception("Image is " + std::to_string(image.Width) + "x" +
                          std::to_string(image.Height) +
                          ": --mips=keep cannot keep the mip levels of another size");
  }
  shape.Width = static_cast<std::uint16_t>(image.Width);
  shape.Height = static_cast<std::uint16_t>(image.Height);
  const image::TChainEnd end = chain.Found() && options.Mips == TMipLevels::Rebuild
                                   ? chain.End
                                   : image::TChainEnd::FourPixels;
  shape.Levels = image::ChainLevels(texture.Format, shape.Width, shape.Height, end);
  if (!chain.Found() || options.Mips == TMipLevels::Keep) shape.Levels.resize(1);
  return shape;
}

// The payload of `bytes` (the top level, then the levels of `shape`) in place of the old one.
// Without levels of its own the old bytes past the top level follow, as they were.
cache::TNewPayload PayloadOf(const TShape& shape, const std::vector<std::uint8_t>& bytes,
                             const cache::TTexture& texture, const cache::TBuffer& old) {
  if (!shape.Resized)
    return cache::BuildPayload(bytes.data(), bytes.size(), old.Data(), old.Size());
  const std::size_t oldTop =
      std::size_t{texture.Width / 4u} * (texture.Height / 4u) * image::BlockBytesOf(texture.Format);
  const bool keepsTail = shape.Levels.size() == 1 && old.Size() > oldTop;
  cache::TNewPayload payload = cache::BuildResizedPayload(bytes.data(), bytes.size(),
                                                          keepsTail ? old.Data() + oldTop : nullptr,
                                                          keepsTail ? old.Size() - oldTop : 0);
  payload.NewWidth = shape.Width;
  payload.NewHeight = shape.Height;
  return payload;
}

image::TEncodeOptions EncodeOptionsOf(const TImportOptions& options, unsigned encodeThreads) {
  image::TEncodeOptions encode;
  encode.Quality = options.Quality;
  encode.Grid = image::TBlockGrid::Whole;
  encode.Threads = encodeThreads;
  return encode;
}

// The pixels of a PNG or TGA (or a DDS read as pixels) encoded into the texture's blocks, each
// unchanged block kept, and the levels of its chain made from them.
// `oldPicture` is what the texture exports today.
TImportOutcome EncodePicture(const cache::TTexture& texture, const image::TRaster& raster,
                             const TShape& shape, const image::TDecodedTexture& old,
                             const image::TRaster& oldPicture, const TImportOptions& options,
                             unsigned encodeThreads) {
  if (!shape.Resized && SamePixels(raster, oldPicture)) {
    return OutcomeOf(TImportOutcome::TState::Unchanged);
  }
  // At another size no old block lies where a new one goes.
  const std::uint8_t* oldBytes = shape.Resized ? nullptr : old.Fetch.Payload.Data();
  const std::size_t oldSize = shape.Resized ? 0 : old.Fetch.Payload.Size();
  image::TEncodeOptions encode = EncodeOptionsOf(options, encodeThreads);
  if (!shape.Resized) encode.OldPicture = &oldPicture;  // each old block is not decoded again
  image::TEncodedBlocks blocks = image::EncodeBlocks(raster, texture.Format, encode, oldBytes,
                                                     std::min(oldSize, shape.Levels[0].Bytes));
  // The old levels' blocks that the edit does not reach stay as they are.
  const std::vector<std::uint8_t> levels = image::EncodeMipLevels(
      raster, texture.Format, shape.Levels, EncodeOptionsOf(options, encodeThreads), oldBytes,
      oldSize, shape.Resized ? nullptr : &oldPicture);
  const std::size_t topBytes = blocks.Bytes.size();
  base::SizeTo([&] { blocks.Bytes.insert(blocks.Bytes.end(), levels.begin(), levels.end()); });
  TImportOutcome outcome;
  outcome.Payload = PayloadOf(shape, blocks.Bytes, texture, old.Fetch.Payload);
  if (outcome.Payload.Changed) {
    blocks.Bytes.resize(topBytes);
    outcome.Psnr =
        image::Psnr(raster, image::DecodeBlocks(texture.Format, shape.Width, shape.Height,
                                                image::TBlockGrid::Whole, blocks.Bytes.data()));
    outcome.LevelsMade = shape.Levels.size() - 1;
    if (texture.Format == cache::FormatDXT1) {
      outcome.HalfTransparent = HalfTransparentPixels(raster);
    }
  }
  return outcome;
}

// A DDS's blocks as they are: its top level, and the levels of the chain where it holds them all;
// else, where the texture has a chain, the levels made from its decoded top level, each old block
// kept that the edit does not reach.
TImportOutcome TakeDds(const cache::TTexture& texture, const image::TDdsImage& dds,
                       const TShape& shape, const image::TDecodedTexture& old,
                       const TImportOptions& options, unsigned encodeThreads) {
  image::RequireDdsFormat(dds.Format, texture.Format);
  std::vector<std::uint8_t> blocks = image::WholeBlocksOf(dds);
  const cache::TBuffer& oldPayload = old.Fetch.Payload;
  TImportOutcome outcome;
  if (shape.Levels.size() > 1) {
    const bool holdsChain = dds.Levels >= shape.Levels.size();
    const bool sameTop = !shape.Resized && blocks.size() <= oldPayload.Size() &&
                         std::equal(blocks.begin(), blocks.end(), oldPayload.Data());
    if (!holdsChain && sameTop) return OutcomeOf(TImportOutcome::TState::Unchanged);
    std::vector<std::uint8_t> levels;
    if (holdsChain) {
      levels = image::DdsLevelsOf(dds, shape.Levels);
      outcome.LevelsTaken = shape.Levels.size() - 1;
    } else {
      const image::TRaster top = image::DecodeBlocks(dds.Format, dds.Width, dds.Height,
                                                     image::TBlockGrid::Padded, dds.Blocks.data());
      // The old levels' blocks that the edit does not reach stay as they are, as from a PNG.
      std::optional<image::TRaster> oldTop;
      if (!shape.Resized) {
        oldTop.emplace(image::DecodeBlocks(texture.Format, texture.Width, texture.Height,
                                           image::TBlockGrid::Whole, oldPayload.Data()));
      }
      levels = image::EncodeMipLevels(top, texture.Format, shape.Levels,
                                      EncodeOptionsOf(options, encodeThreads),
                                      oldTop ? oldPayload.Data() : nullptr,
                                      oldTop ? oldPayload.Size() : 0, oldTop ? &*oldTop : nullptr);
      outcome.LevelsMade = shape.Levels.size() - 1;
    }
    base::SizeTo([&] { blocks.insert(blocks.end(), levels.begin(), levels.end()); });
  }
  outcome.Payload = PayloadOf(shape, blocks, texture, oldPayload);
  outcome.Psnr = std::numeric_limits<double>::infinity();
  return outcome;
}

// The work itself; errors pass on.
TImportOutcome Import(const TImportItem& item, const TImportOptions& options,
                      unsigned encodeThreads) {
  if (!item.Refusal.empty()) return Refused(item.Refusal);
  const cache::TTexture& texture = *item.Texture;
  const image::TDecodedTexture old = DecodeToday(texture, item, options);
  const image::TMipChain chain = old.Chain;

  const std::string path = ImagePath(texture.Name, item.Format);
  output::TFileBeneath found = output::OpenFileBeneath(options.Folder, path);
  switch (found.Kind) {
    case output::TFileBeneath::TKind::Missing:
      return OutcomeOf(TImportOutcome::TState::NoImage);
    case output::TFileBeneath::TKind::Special:
      throw base::Exception("Image \"" + path + "\" is not a regular file");
    case output::TFileBeneath::TKind::Failed:
      throw EImageOpenError(path, found.Error);
    case output::TFileBeneath::TKind::Regular:
      break;
  }
  std::optional<image::TImageSize> expected;
  if (!options.AllowResize) expected = image::TImageSize{texture.Width, texture.Height};
  // At another size a DDS may hold a longer chain: every level it has, up to 1x1 of 65535 pixels.
  std::size_t ddsLevels = 1;
  if (chain.Found() && options.Mips == TMipLevels::Rebuild) {
    ddsLevels = options.AllowResize ? 17 : chain.Levels;
  }
  image::TImage picture = [&] {
    try {
      return image::ReadImage(item.Format, found.File, expected, ddsLevels);
    } catch (const image::EOtherSize& e) {
      throw base::Exception(e.Message() + " (--allow-resize takes another size)");
    }
  }();
  found.File = base::TFile();

  const image::TImageSize size =
      picture.Dds ? image::TImageSize{picture.Dds->Width, picture.Dds->Height}
                  : image::TImageSize{picture.Raster->Width(), picture.Raster->Height()};
  const TShape shape = ShapeOf(texture, size, chain, options);
  if (picture.Dds) {
    TImportOutcome outcome = TakeDds(texture, *picture.Dds, shape, old, options, encodeThreads);
    if (outcome.State != TImportOutcome::TState::Unchanged) {
      outcome.State = outcome.Payload.Changed ? TImportOutcome::TState::Replaced
                                              : TImportOutcome::TState::Unchanged;
    }
    return outcome;
  }
  // A DDS read as pixels finds the texture undecoded: it is decoded as its TGA export decodes it.
  std::optional<image::TRaster> decodedNow;
  if (!old.Raster) {
    decodedNow.emplace(image::DecodeBlocks(texture.Format, texture.Width, texture.Height,
                                           image::TBlockGrid::Whole, old.Fetch.Payload.Data()));
  }
  const image::TRaster& oldPicture = old.Raster ? *old.Raster : *decodedNow;
  if (!shape.Resized && options.HiddenColours == THiddenColours::Texture) {
    TakeHiddenColours(*picture.Raster, oldPicture);
  }
  TImportOutcome outcome =
      EncodePicture(texture, *picture.Raster, shape, old, oldPicture, options, encodeThreads);
  if (outcome.State == TImportOutcome::TState::Unchanged) return outcome;
  outcome.DecodedFrom = picture.DecodedFrom;
  outcome.State = outcome.Payload.Changed ? TImportOutcome::TState::Replaced
                                          : TImportOutcome::TState::Unchanged;
  return outcome;
}

}  // namespace

TImportOutcome ImportTexture(const TImportItem& item, const TImportOptions& options,
                             TImportTurn turn, unsigned encodeThreads) {
  const bool ahead = turn == TImportTurn::Ahead;
  try {
    return Import(item, options, encodeThreads);
  } catch (const base::Exception& e) {
    const bool shortage = base::IsShortage(e);
    if (ahead && shortage) return OutcomeOf(TImportOutcome::TState::Redo);
    TImportOutcome outcome = Refused(e.Message());
    outcome.RanShort = shortage;
    return outcome;
  } catch (const std::bad_alloc&) {
    if (ahead) return OutcomeOf(TImportOutcome::TState::Redo);
    TImportOutcome outcome = Refused(base::EOutOfMemory().Message());
    outcome.RanShort = true;
    return outcome;
  } catch (...) {
    if (ahead) return OutcomeOf(TImportOutcome::TState::Redo);
    throw;
  }
}

std::uint64_t ImportPeakBytes(const TImportItem& item) {
  const cache::TTexture& texture = *item.Texture;
  if (texture.Fragments.empty() || !item.Refusal.empty()) return 0;
  const cache::TFragment& first = texture.Fragments[0];
  const std::uint64_t picture = std::uint64_t{4} * texture.Width * texture.Height;
  // A chain's levels add a third of the pixels, made beside the picture they come from. A DDS
  // counts as much: it may hold pixels, or one level whose chain is made from its decode beside
  // the old top level's.
  const std::uint64_t pictures = 4 * picture;
  // The packed copy, the payload, the new blocks and the new stream (about a payload each).
  return std::uint64_t{first.PackedSize} + 3 * std::uint64_t{first.UnpackedSize} + item.ImageBytes +
         pictures;
}

}  // namespace batch
