/*
 * Lends each thread a libdeflate compressor that thread-local storage owns and frees at thread
 * exit, so callers must not free it.
 */
#include "base/deflate_compressor.h"

#include <libdeflate.h>

#include <memory>

#include "base/errors.h"

namespace base {
namespace {

struct TFreeCompressor {
  void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

}  // namespace

libdeflate_compressor* DeflateCompressor(int level) {
  thread_local std::unique_ptr<libdeflate_compressor, TFreeCompressor> compressor;
  thread_local int compressorLevel = 0;
  if (!compressor || compressorLevel != level) {
    // This also frees the previous compressor, so a pointer returned earlier for another level
    // dangles from here on.
    compressor.reset(libdeflate_alloc_compressor(level));
    if (!compressor) throw EOutOfMemory();  // the levels asked for are all valid ones
    compressorLevel = level;
  }
  return compressor.get();
}

}  // namespace base
