#pragma once

// The import of edited images into a cache: for each texture, the image beneath the import folder
// is read, compared with what the texture exports today and, where it differs, encoded into a new
// payload. Worker threads do that ahead of the reporting thread, which takes the outcomes in
// catalogue order and appends the payloads (the cache update is the reporting thread's alone).
//
// Invariants of the import ahead (TImportAhead):
// 1. Outcomes come out in the order of the items, whatever the number of threads, and each is a
//    pure function of its texture, its image and the options: the output is that of one thread.
// 2. Memory: a worker reserves a texture's peak before it starts on it and keeps, once done, the
//    bytes of the outcome it holds until Take() hands it over; what is reserved stays within the
//    budget, but the oldest item not yet taken is always let in, so the reporting thread never
//    waits for memory that only it could free.
// 3. Workers read and compute only: they open no file for writing and hold no descriptor past the
//    texture they work on.

#include <fcntl.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "batch/plan.h"
#include "cache/catalogue.h"
#include "cache/payload_write.h"
#include "image/encode.h"
#include "image/formats.h"

namespace batch {

struct TImportOptions {
  std::string DataFile;
  int Folder = AT_FDCWD;                      // the import folder; names stay beneath it
  std::optional<image::TImageFormat> Format;  // --format: only images of this format
  image::TQuality Quality = image::TQuality::Normal;
  unsigned EncodeThreads = 1;  // threads that share the blocks of one picture
};

// The path of a texture's image beneath the import folder: its name and the format's extension.
std::string ImagePath(std::string_view name, image::TImageFormat format);

// Opens the file at `path` beneath `folder` for reading, by the rules of the export's outputs:
// an absolute path, a ".." step or a zero byte reads nothing, folders on the way are resolved by
// output::OpenFolderBeneath, and a symlink at the last step is followed only while it leads to a
// relative name without ".." steps. Nothing is opened but a regular file: for anything else
// there (folder, FIFO, device, socket) `isRegular` is false and the file unopened, the open never
// blocks. Returns an unopened file, `found` false, where nothing is there to read.
base::TFile OpenImageBeneath(int folder, const std::string& path, bool& found, bool& isRegular,
                             struct stat* info = nullptr);

// One texture that has an image: what its import reads.
struct TImportItem {
  std::size_t Index = 0;  // in the catalogue
  const cache::TTexture* Texture = nullptr;
  image::TImageFormat Format = image::TImageFormat::Png;
  std::uint64_t ImageBytes = 0;  // the image file's size when it was found
  std::string Refusal;           // not empty: refused before any work (two images)
};

// Looks for the images of `textures` (catalogue indices `indices`) beneath the folder: returns
// an item for every texture that has one, in order. Two images without a format given make an
// item refused with "Two images for this texture: NAME.png and NAME.tga; --format= chooses".
std::vector<TImportItem> FindImages(const std::vector<cache::TTexture>& textures,
                                    const std::vector<std::size_t>& indices,
                                    const TImportOptions& options);

struct TImportOutcome {
  enum class TState { Pending, NoImage, Unchanged, Replaced, Refused, Redo };
  TState State = TState::Pending;
  std::string Message;         // Refused: the error
  cache::TNewPayload Payload;  // Replaced: the payload to append
  double Psnr = 0;             // Replaced: of the new decode against the image; +inf: lossless
};

// The import of one item, on any thread: reads the image, compares it with the texture's export
// of today, encodes and builds the new payload. Errors of the family and a failed memory request
// become Refused with the message (the texture's own errors first, as its export gives them:
// "Texture has no fragments", the fetch's, "Unsupported format(%x)"; then the image's); the image
// gone since it was found is NoImage. Other errors pass on.
TImportOutcome ImportTexture(const TImportItem& item, const TImportOptions& options);

// What an item costs at its peak: the payload, packed and inflated, the image file, and the
// pictures (read, exported today, decoded anew) or the blocks (DDS).
std::uint64_t ImportPeakBytes(const TImportItem& item);

// How an import runs: the workers and memory budget of the plan of the export of all textures.
struct TImportPlan {
  unsigned Workers = 0;  // 0: every texture in turn, on the reporting thread
  std::uint64_t MemoryBudget = 0;
  std::size_t Window = 0;
  bool TightAddressSpace = false;
  unsigned EncodeThreads = 1;
};

// One worker a core (or `threads` when given, at most MaxWorkers; none on one core), a quarter of
// the memory as the budget (within what an address-space limit leaves); where the limit leaves no
// room for the largest item beside the others, no workers. With fewer items than threads, the
// threads left over share the blocks of each picture.
TImportPlan PlanImport(const std::vector<TImportItem>& items, const TMachine& machine,
                       std::optional<unsigned> threads);

// The process-wide settings of a plan (SetProcessForPlan), made before the workers start.
void SetProcessForImport(const TImportPlan& plan);

// Runs ImportTexture on worker threads ahead of the thread that reports.
class TImportAhead {
 public:
  TImportAhead(const std::vector<TImportItem>& items, const TImportOptions& options,
               const TImportPlan& plan);
  // Stops and joins the workers.
  ~TImportAhead();
  TImportAhead(const TImportAhead&) = delete;
  TImportAhead& operator=(const TImportAhead&) = delete;

  // The outcome of item `k`, which callers take in order, each once: done ahead, or here in turn
  // where no worker runs or a worker gave it back (Redo: an error outside the family, a shortage).
  TImportOutcome Take(std::size_t k);

  unsigned Workers() const noexcept { return static_cast<unsigned>(threads_.size()); }
  std::uint64_t PeakReserved();

 private:
  void Work();

  const std::vector<TImportItem>& items_;
  const TImportOptions options_;
  const std::uint64_t budget_;
  const std::size_t window_;

  std::mutex mutex_;
  std::condition_variable windowFree_;
  std::condition_variable memoryFree_;
  std::condition_variable resultReady_;
  std::size_t next_ = 0;   // the next item a worker claims
  std::size_t taken_ = 0;  // items before this were handed over
  std::uint64_t reserved_ = 0;
  std::uint64_t peakReserved_ = 0;
  bool stop_ = false;
  struct TSlot {
    TImportOutcome Outcome;
    std::uint64_t Held = 0;  // bytes reserved for it until it is taken
  };
  std::vector<TSlot> ring_;
  std::vector<std::thread> threads_;
};

}  // namespace batch
