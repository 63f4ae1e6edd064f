#pragma once

struct libdeflate_compressor;  // libdeflate.h

namespace base {

// The calling thread's libdeflate compressor of `level` (1 to 12), kept for the thread's next
// call: its tables cost more to set up than a small input costs to compress. A call with another
// level than the thread's last one replaces it. The cache's payloads and the PNG writer share it.
// EOutOfMemory.
libdeflate_compressor* DeflateCompressor(int level);

}  // namespace base
