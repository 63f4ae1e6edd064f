#include "batch/import_texture.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "base/errors.h"
#include "image/dxt.h"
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

// The pixels of a PNG or TGA encoded into the texture's blocks, each unchanged block kept.
TImportOutcome EncodePicture(const cache::TTexture& texture, const image::TRaster& raster,
                             const image::TDecodedTexture& old, const TImportOptions& options,
                             unsigned encodeThreads) {
  if (SamePixels(raster, *old.Raster)) return OutcomeOf(TImportOutcome::TState::Unchanged);
  const std::uint8_t* oldBytes = old.Fetch.Payload.Data();
  const std::size_t oldSize = old.Fetch.Payload.Size();
  const std::size_t topSize =
      std::size_t{texture.Width / 4u} * (texture.Height / 4u) * image::BlockBytesOf(texture.Format);
  image::TEncodeOptions encode;
  encode.Quality = options.Quality;
  encode.Grid = image::TBlockGrid::Whole;
  encode.Threads = encodeThreads;
  encode.OldPicture = &*old.Raster;  // decoded already: each old block is not decoded again
  const image::TEncodedBlocks blocks =
      image::EncodeBlocks(raster, texture.Format, encode, oldBytes, std::min(oldSize, topSize));
  TImportOutcome outcome;
  outcome.Payload =
      cache::BuildPayload(blocks.Bytes.data(), blocks.Bytes.size(), oldBytes, oldSize);
  if (outcome.Payload.Changed) {
    outcome.Psnr =
        image::Psnr(raster, image::DecodeBlocks(texture.Format, texture.Width, texture.Height,
                                                image::TBlockGrid::Whole, blocks.Bytes.data()));
  }
  return outcome;
}

// The work itself; errors pass on.
TImportOutcome Import(const TImportItem& item, const TImportOptions& options,
                      unsigned encodeThreads) {
  if (!item.Refusal.empty()) return Refused(item.Refusal);
  const cache::TTexture& texture = *item.Texture;
  const image::TDecodedTexture old = DecodeToday(texture, item, options);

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
  const image::TImage picture =
      image::ReadImage(item.Format, found.File, image::TImageSize{texture.Width, texture.Height});
  found.File = base::TFile();

  TImportOutcome outcome;
  if (picture.Dds) {
    image::RequireDdsFormat(picture.Dds->Format, texture.Format);
    const std::vector<std::uint8_t> blocks = image::WholeBlocksOf(*picture.Dds);
    outcome.Payload = cache::BuildPayload(blocks.data(), blocks.size(), old.Fetch.Payload.Data(),
                                          old.Fetch.Payload.Size());
    outcome.Psnr = std::numeric_limits<double>::infinity();
  } else {
    outcome = EncodePicture(texture, *picture.Raster, old, options, encodeThreads);
    if (outcome.State == TImportOutcome::TState::Unchanged) return outcome;
  }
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
  const std::uint64_t pictures = item.Format == image::TImageFormat::Dds ? 0 : 3 * picture;
  // The packed copy, the payload, the new blocks and the new stream (about a payload each).
  return std::uint64_t{first.PackedSize} + 3 * std::uint64_t{first.UnpackedSize} + item.ImageBytes +
         pictures;
}

}  // namespace batch
