/*
 * Finds the image files that belong to textures, compares each with the texture's present content
 * and builds a new payload where they differ; the outcome goes back to the caller, and nothing is
 * written to the cache here. FindImages makes the items, PlanImport settles threads and memory,
 * and TImportAhead works on items in parallel but hands the outcomes out in item order. Its
 * workers and Take share a ring of slots, the counters and the memory account under one mutex.
 * Without workers, Take does each item itself.
 */
#include "batch/import.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>

#include "base/errors.h"
#include "batch/work_ahead.h"
#include "image/dxt.h"
#include "image/read_image.h"
#include "image/texture.h"
#include "output/beneath.h"
#include "output/interrupts.h"

namespace batch {
namespace {

constexpr int MaxSymlinks = 40;  // the kernel's own limit
// What the reporting thread and each worker hold open besides: the standard streams, the data
// file and the cache's own files, and for a worker the data file, a folder and an image.
constexpr std::uint64_t ReportingDescriptors = 16;
constexpr std::uint64_t WorkerDescriptors = 4;

TImportOutcome Refused(std::string message) {
  TImportOutcome outcome;
  outcome.State = TImportOutcome::TState::Refused;
  outcome.Message = std::move(message);
  return outcome;
}

TImportOutcome Of(TImportOutcome::TState state) {
  TImportOutcome outcome;
  outcome.State = state;
  return outcome;
}

// The sizes are compared first, because memcmp reads a.ByteSize() bytes from both rasters.
bool SamePixels(const image::TRaster& a, const image::TRaster& b) {
  return a.Width() == b.Width() && a.Height() == b.Height() &&
         std::memcmp(a.BottomUp(), b.BottomUp(), a.ByteSize()) == 0;
}

// The work itself; errors pass on.
TImportOutcome Import(const TImportItem& item, const TImportOptions& options) {
  // Set by FindImages when several images claim the texture; nothing is decoded for such an item.
  if (!item.Refusal.empty()) return Refused(item.Refusal);
  const cache::TTexture& texture = *item.Texture;
  // The texture's own errors come first, as its export gives them.
  if (texture.Fragments.empty()) throw base::Exception("Texture has no fragments");
  const cache::TFragment& first = texture.Fragments[0];
  image::TDecodeOptions decode;
  decode.DataFile = options.DataFile;
  // Without -n, as the TGA export decodes; a DDS is compared block by block.
  decode.Format =
      item.Format == image::TImageFormat::Dds ? image::TImageFormat::Dds : image::TImageFormat::Tga;
  const image::TDecodedTexture old =
      image::DecodeTexture(texture.Format, first.Offset, first.PackedSize, first.UnpackedSize,
                           texture.Width, texture.Height, decode);

  const std::string path = ImagePath(texture.Name, item.Format);
  bool found = false;
  bool regular = false;
  base::TFile file = OpenImageBeneath(options.Folder, path, found, regular);
  // The order of these three checks matters, since the file is closed in each failing case: first
  // nothing there, then something other than a regular file, and only then a regular file that
  // could not be opened, where errno tells why.
  if (!found) return Of(TImportOutcome::TState::NoImage);
  if (!regular) throw base::Exception("Image \"" + path + "\" is not a regular file");
  if (!file.IsOpen()) throw base::EFOpenError(path, errno);
  const image::TImage picture =
      image::ReadImage(item.Format, file, image::TImageSize{texture.Width, texture.Height});
  // The picture is in memory now, so the handle need not stay open through the encoding.
  file = base::TFile();

  const std::uint8_t* oldBytes = old.Fetch.Payload.Data();
  const std::size_t oldSize = old.Fetch.Payload.Size();
  // Bytes of the full 4x4 blocks in the top picture: 256 by 128 pixels make 64 * 32 = 2048 blocks,
  // or 16384 bytes at 8 bytes a block. The encoder gets no old bytes beyond these, and fewer if
  // the payload is shorter, while BuildPayload gets the whole old payload.
  const std::size_t topSize =
      std::size_t{texture.Width / 4u} * (texture.Height / 4u) * image::BlockBytesOf(texture.Format);
  TImportOutcome outcome;
  if (picture.Dds) {
    image::RequireDdsFormat(picture.Dds->Format, texture.Format);
    const std::vector<std::uint8_t> blocks = image::WholeBlocksOf(*picture.Dds);
    outcome.Payload = cache::BuildPayload(blocks.data(), blocks.size(), oldBytes, oldSize);
    // The blocks of a DDS are taken over without encoding, so there is no loss to measure.
    outcome.Psnr = std::numeric_limits<double>::infinity();
  } else {
    const image::TRaster& raster = *picture.Raster;
    // Checked before encoding: the block formats are lossy, so an unedited picture sent through
    // the encoder could come back with different blocks.
    if (SamePixels(raster, *old.Raster)) return Of(TImportOutcome::TState::Unchanged);
    image::TEncodeOptions encode;
    encode.Quality = options.Quality;
    encode.Grid = image::TBlockGrid::Whole;
    encode.Threads = options.EncodeThreads;
    encode.OldPicture = &*old.Raster;  // decoded above: each old block is not decoded again
    const image::TEncodedBlocks blocks =
        image::EncodeBlocks(raster, texture.Format, encode, oldBytes, std::min(oldSize, topSize));
    outcome.Payload =
        cache::BuildPayload(blocks.Bytes.data(), blocks.Bytes.size(), oldBytes, oldSize);
    // Measuring the loss takes a full decode of the new blocks, so it is done only for a payload
    // that will be used.
    if (outcome.Payload.Changed) {
      outcome.Psnr =
          image::Psnr(raster, image::DecodeBlocks(texture.Format, texture.Width, texture.Height,
                                                  image::TBlockGrid::Whole, blocks.Bytes.data()));
    }
  }
  outcome.State = outcome.Payload.Changed ? TImportOutcome::TState::Replaced
                                          : TImportOutcome::TState::Unchanged;
  return outcome;
}

// The import of one item; on a worker (`ahead`) a shortage or an error outside the family gives
// the item back to be done again in turn, where it either succeeds with less in flight or ends
// as it would on one thread.
TImportOutcome Attempt(const TImportItem& item, const TImportOptions& options, bool ahead) {
  try {
    return Import(item, options);
  } catch (const base::Exception& e) {
    if (ahead && base::IsShortage(e)) return Of(TImportOutcome::TState::Redo);
    return Refused(e.Message());
  } catch (const std::bad_alloc&) {
    if (ahead) return Of(TImportOutcome::TState::Redo);
    return Refused(base::EOutOfMemory().Message());
  } catch (...) {
    if (ahead) return Of(TImportOutcome::TState::Redo);
    throw;
  }
}

}  // namespace

std::string ImagePath(std::string_view name, image::TImageFormat format) {
  return BatchOutputPath(name, format);
}

// Follows symlinks in the last path component itself, so that each step can be checked before it
// is taken. The caller reads the result from three things: found false means there is no usable
// image; found without isRegular means something else stands there; both true with a closed file
// means the image could not be opened or examined. `info` is filled only together with an open
// file.
base::TFile OpenImageBeneath(int folder, const std::string& path, bool& found, bool& isRegular,
                             struct stat* info) {
  found = false;
  isRegular = false;
  std::string current = path;
  for (int links = 0; links <= MaxSymlinks; ++links) {
    if (output::MayEscape(current)) return base::TFile();
    const std::size_t slash = current.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : current.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? current : current.substr(slash + 1);
    if (leaf.empty()) return base::TFile();
    const base::TFile parent = output::OpenFolderBeneath(folder, dir, false);
    // A closed handle with errno 0 stands for `folder` itself, which the next line then uses; any
    // other errno is a failure.
    if (!parent.IsOpen() && errno != 0) return base::TFile();
    const int at = parent.IsOpen() ? parent.Fd() : folder;
    struct stat seen;
    if (::fstatat(at, leaf.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return base::TFile();
    if (S_ISLNK(seen.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(at, leaf.c_str(), target, sizeof target);
      // readlinkat neither reports a cut target nor ends it with a zero byte, so a full buffer
      // counts as a failure and the length comes from n.
      if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) return base::TFile();
      const std::string step(target, static_cast<std::size_t>(n));
      if (output::MayEscape(step)) return base::TFile();  // out of the folder, or may be
      // A relative target counts from the link's own folder: a/b.tga pointing to x.tga becomes
      // a/x.tga. The next round checks the joined path again from the start.
      current = dir.empty() ? step : dir + "/" + step;
      continue;
    }
    found = true;
    if (!S_ISREG(seen.st_mode)) return base::TFile();  // never opened: a FIFO would block
    // O_NONBLOCK: whatever has taken the name's place since, the open returns at once.
    base::TFile file(
        ::openat(at, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.IsOpen()) {
      found = errno != ENOENT && errno != ELOOP;  // gone or replaced by a symlink: nothing here
      isRegular = true;
      return file;
    }
    // The name may have changed hands between fstatat and openat, so the type and the size are
    // taken from the handle, which can no longer change to another file.
    struct stat opened;
    if (::fstat(file.Fd(), &opened) != 0) {
      isRegular = true;
      return base::TFile();
    }
    if (!S_ISREG(opened.st_mode)) return base::TFile();
    isRegular = true;
    if (info != nullptr) *info = opened;
    return file;
  }
  return base::TFile();  // a loop of symlinks
}

// Yields at most one item per index, in the order of `indices`, and skips textures without an
// image. Items point into `textures`, so that vector must outlive them and must not be resized
// meanwhile.
std::vector<TImportItem> FindImages(const std::vector<cache::TTexture>& textures,
                                    const std::vector<std::size_t>& indices,
                                    const TImportOptions& options) {
  std::vector<TImportItem> items;
  for (const std::size_t index : indices) {
    const cache::TTexture& texture = textures[index];
    std::vector<image::TImageFormat> formats;
    std::uint64_t bytes = 0;
    for (const image::TImageFormatInfo& info : image::ImageFormats) {
      if (options.Format && *options.Format != info.Format) continue;
      bool found = false;
      bool regular = false;
      // Zeroed, because an image that is found but cannot be opened leaves it unfilled and then
      // counts as 0 bytes.
      struct stat status {};
      const base::TFile file = OpenImageBeneath(
          options.Folder, ImagePath(texture.Name, info.Format), found, regular, &status);
      // Tests found and not whether the file opened: an unreadable image still becomes an item, so
      // that Import reports it instead of passing over it.
      if (!found) continue;
      base::SizeTo([&] { formats.push_back(info.Format); });
      bytes = static_cast<std::uint64_t>(status.st_size);
    }
    if (formats.empty()) continue;
    TImportItem item;
    item.Index = index;
    item.Texture = &texture;
    item.Format = formats[0];
    // The size of the last image found. With several images that need not be the one in Format,
    // but such an item is refused and ImportPeakBytes counts it as 0.
    item.ImageBytes = bytes;
    if (formats.size() > 1) {
      static const char* const counts[] = {"", "", "Two", "Three"};
      item.Refusal = std::string(counts[formats.size()]) + " images for this texture: ";
      for (std::size_t k = 0; k < formats.size(); ++k) {
        // Three names read "a, b and c": at k = 1 the comma is used, at k = 2 the "and".
        if (k > 0) item.Refusal += k + 1 == formats.size() ? " and " : ", ";
        item.Refusal += ImagePath(texture.Name, formats[k]);
      }
      item.Refusal += "; --format= chooses";
    }
    base::SizeTo([&] { items.push_back(std::move(item)); });
  }
  return items;
}

// Passes ahead as false, so a shortage ends as a refusal and Redo never comes back from here.
TImportOutcome ImportTexture(const TImportItem& item, const TImportOptions& options) {
  return Attempt(item, options, false);
}

// Estimates the most memory one import holds at a time, for the budget the workers share. Items
// that fail before decoding cost 0.
std::uint64_t ImportPeakBytes(const TImportItem& item) {
  const cache::TTexture& texture = *item.Texture;
  if (texture.Fragments.empty() || !item.Refusal.empty()) return 0;
  const cache::TFragment& first = texture.Fragments[0];
  const std::uint64_t picture = std::uint64_t{4} * texture.Width * texture.Height;
  // The old picture, the new one and the one decoded to measure the loss. At 1024 by 1024 pixels
  // each takes 4 MiB, so 12 MiB together; a DDS import makes none of them.
  const std::uint64_t pictures = item.Format == image::TImageFormat::Dds ? 0 : 3 * picture;
  // The packed copy, the payload, the new blocks and the new stream (about a payload each).
  return std::uint64_t{first.PackedSize} + 3 * std::uint64_t{first.UnpackedSize} + item.ImageBytes +
         pictures;
}

// Limits the wanted threads in turn by address space, free descriptors and the number of items. An
// early return without Workers leaves the import to the reporting thread.
TImportPlan PlanImport(const std::vector<TImportItem>& items, const TMachine& machine,
                       std::optional<unsigned> threads) {
  TImportPlan plan;
  unsigned all = WantedWorkers(machine, threads);
  std::uint64_t budget = machine.PhysicalMemory / 4;
  std::uint64_t largest = 0;
  for (const TImportItem& item : items) largest = std::max(largest, ImportPeakBytes(item));
  if (const std::optional<std::uint64_t> room = machine.FreeAddressSpace) {
    // Workers then share one heap and get small stacks; where the limit leaves no room for the
    // largest item beside the work ahead, the import runs on one thread.
    const std::optional<std::uint64_t> beside = BudgetBesideLimit(*room, largest, all, budget);
    if (!beside) return plan;
    budget = *beside;
    plan.TightAddressSpace = true;
  }
  const std::uint64_t spare = machine.FreeDescriptors;
  // With 64 free descriptors, 48 remain after the reporting thread's share, enough for 12 workers.
  // The comparison also keeps the unsigned subtraction from wrapping when fewer than 16 are free.
  const std::uint64_t fitting =
      spare > ReportingDescriptors ? (spare - ReportingDescriptors) / WorkerDescriptors : 0;
  all = static_cast<unsigned>(std::min<std::uint64_t>(all, fitting));
  if (all == 0) return plan;
  if (items.size() < 2) {
    plan.EncodeThreads = all;  // one picture: its blocks are shared instead
    return plan;
  }
  plan.Workers = static_cast<unsigned>(std::min<std::size_t>(all, items.size()));
  // Threads left over go to the encoders: 8 threads for 3 items give 3 workers with 2 encoding
  // threads each, and for 100 items 8 workers with one each.
  plan.EncodeThreads = std::max(1u, all / plan.Workers);
  plan.MemoryBudget = budget;
  plan.Window = std::min<std::size_t>(WindowPerWorker * plan.Workers + WindowPerWorker, MaxWindow);
  return plan;
}

void SetProcessForImport(const TImportPlan& plan) {
  TBatchOptions options;
  options.Workers = plan.Workers;
  options.TightAddressSpace = plan.TightAddressSpace;
  SetProcessForPlan(options);
}

TImportAhead::TImportAhead(const std::vector<TImportItem>& items, const TImportOptions& options,
                           const TImportPlan& plan)
    : items_(items),
      options_(options),
      budget_(plan.MemoryBudget),
      window_(plan.Workers > 0 ? std::max<std::size_t>(plan.Window, 2) : 0) {
  if (window_ == 0) return;
  // Must precede the first thread, since the workers index the ring as soon as they finish an
  // item.
  ring_.resize(window_);
  const output::TInterruptBlock block;  // the reporting thread takes the interrupts
  for (unsigned k = 0; k < std::min(plan.Workers, MaxWorkers); ++k) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::exception&) {
      break;  // fewer threads than asked: only slower
    }
  }
}

// stop_ is set under the mutex so that a worker about to wait cannot miss it. A worker in the
// middle of an item finishes that item first, and join waits for it.
TImportAhead::~TImportAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  windowFree_.notify_all();
  memoryFree_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

// Hands out the outcome of item k, waiting until a worker has stored it. Calls must come with k =
// 0, 1, 2 and so on, because taken_ both moves the window and lets the next item pass the memory
// limit.
TImportOutcome TImportAhead::Take(std::size_t k) {
  if (threads_.empty()) return ImportTexture(items_[k], options_);
  std::unique_lock<std::mutex> lock(mutex_);
  assert(k == taken_);
  // Items in flight never share a slot, because a worker starts k only while k < taken_ + window_.
  // With a window of 4, items 3 and 7 both use slot 3, and 7 cannot start before 3 has been taken.
  TSlot& slot = ring_[k % window_];
  resultReady_.wait(lock, [&] { return slot.Outcome.State != TImportOutcome::TState::Pending; });
  TImportOutcome outcome = std::move(slot.Outcome);
  reserved_ -= slot.Held;
  // Back to Pending, which the wait above and the assertion in Work rely on when the slot is used
  // again.
  slot = TSlot();
  taken_ = k + 1;
  lock.unlock();
  windowFree_.notify_one();
  memoryFree_.notify_all();  // the next item may now always go, and memory came free
  // Done without the lock, so the workers carry on while this thread repeats the item.
  if (outcome.State == TImportOutcome::TState::Redo) outcome = ImportTexture(items_[k], options_);
  return outcome;
}

std::uint64_t TImportAhead::PeakReserved() {
  std::lock_guard<std::mutex> lock(mutex_);
  return peakReserved_;
}

// The loop of one worker: claim the next index, reserve its estimated memory, do the work
// unlocked, then store the outcome in its slot. The counters and slots are touched only while the
// lock is held.
void TImportAhead::Work() {
  output::LeaveInterruptsToOthers();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    windowFree_.wait(lock,
                     [&] { return stop_ || (next_ < items_.size() && next_ < taken_ + window_); });
    if (stop_) return;
    const std::size_t k = next_++;
    // A notify_one wakes a single worker, so each one passes the call on while the window still
    // has room.
    if (next_ < items_.size() && next_ < taken_ + window_) windowFree_.notify_one();
    const std::uint64_t cost = ImportPeakBytes(items_[k]);
    // With a budget of 100 and 70 reserved, an item of 40 waits. The item Take needs next goes
    // regardless: finished outcomes keep their memory until they are taken in order, so holding it
    // back could stop everything. An item larger than the whole budget may run once nothing is
    // reserved.
    memoryFree_.wait(lock, [&] {
      return stop_ || k == taken_ || reserved_ == 0 || reserved_ + cost <= budget_;
    });
    if (stop_) return;
    reserved_ += cost;
    peakReserved_ = std::max(peakReserved_, reserved_);
    lock.unlock();
    TImportOutcome outcome = Attempt(items_[k], options_, true);
    const std::uint64_t held = outcome.Payload.Stream.capacity();
    lock.lock();
    // Swaps the estimate for what the finished outcome still holds, its stream. With 70 reserved,
    // a cost of 40 and a stream of 5 leave 35; Take gives back the 5.
    reserved_ = reserved_ - cost + held;
    memoryFree_.notify_all();
    TSlot& slot = ring_[k % window_];
    assert(slot.Outcome.State == TImportOutcome::TState::Pending);
    slot.Outcome = std::move(outcome);
    slot.Held = held;
    // Take waits only for item taken_; any later outcome is already in its slot when its turn
    // comes.
    if (k == taken_) resultReady_.notify_one();
  }
}

}  // namespace batch
