#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/replacement.h"
#include "cache/catalogue.h"

namespace cli {

// The outcome of one texture exported ahead of its turn.
struct TAhead {
  enum class TState { Pending, Prepared, Failed, Redo };
  TState State = TState::Pending;
  std::optional<base::TReplacement> Output;  // Prepared: the finished temporary file
  std::string Message;                       // Failed: the error, which no later step can change
};

// Runs the exports of a batch on worker threads ahead of the thread that reports them. Workers
// decode each large texture and write it to a temporary file, but only the reporting thread
// commits (renames) it, in catalogue order, so files, folders and console lines come out as on
// one thread; small textures it exports itself, in turn. Anything whose outcome could depend on the
// exports before it (a folder to make, an unusual output path, a failed write, memory) comes back
// as Redo, to be exported again in turn. Work in flight is bounded by the window of textures ahead
// and by `memoryBudget` bytes of payloads and pictures; a texture larger than the budget runs
// alone.
class TExportAhead {
 public:
  TExportAhead(const std::vector<cache::TTexture>& textures, std::string dataFile, bool noAlpha,
               unsigned workers, std::uint64_t memoryBudget);
  // Stops and joins the workers, then removes every temporary file not committed.
  ~TExportAhead();
  TExportAhead(const TExportAhead&) = delete;
  TExportAhead& operator=(const TExportAhead&) = delete;

  // Whether any worker runs; without one every outcome would be Redo.
  bool Running() const noexcept { return !threads_.empty(); }

  // Waits for texture `index`, which callers take in order, and hands over its outcome.
  TAhead Take(std::size_t index);

  // Hands a file that a commit replaced to the workers, which close it between their exports:
  // the last close frees what the file held, work the reporting thread need not wait for.
  void Release(base::TFile replaced);

 private:
  void Work();
  TAhead Export(const cache::TTexture& texture) const;

  const std::vector<cache::TTexture>& textures_;
  const std::string dataFile_;
  const bool noAlpha_;
  const std::uint64_t budget_;
  const std::size_t window_;

  // Each wait has its own condition and each wake-up reaches only who can use it, and workers that
  // wait for the window are woken once a quarter of it is free, not for every slot: for small
  // textures waking threads is most of the work.
  std::mutex mutex_;
  std::condition_variable windowFree_;   // a window slot came free, or stop
  std::condition_variable memoryFree_;   // memory came free, or stop
  std::condition_variable resultReady_;  // the outcome the reporting thread waits for is there
  std::size_t next_ = 0;                 // the next texture a worker claims
  std::size_t taken_ = 0;                // textures before this were handed over
  std::size_t awaited_ = SIZE_MAX;       // the texture the reporting thread waits for
  std::uint64_t inFlight_ = 0;           // bytes of payloads and pictures held by workers
  unsigned memoryWaiters_ = 0;
  unsigned windowWaiters_ = 0;
  bool stop_ = false;
  std::vector<TAhead> ring_;           // outcomes of textures taken_ .. taken_ + window_ - 1
  std::vector<base::TFile> released_;  // replaced files for a worker to close
  std::vector<std::thread> threads_;
};

// Whether the larger pictures, which workers export ahead, make up at least half of the batch's
// bytes. Otherwise the batch runs on one thread: with workers around, the many small exports
// that the reporting thread does in turn get slower, not faster.
bool WorthRunningAhead(const std::vector<cache::TTexture>& textures);

// How many workers the machine's cores allow, and a quarter of its memory (or of the address
// space the process may use, when that is less).
unsigned WorkerCount();
std::uint64_t MemoryBudget();

}  // namespace cli
