#include "cache/payload.h"

#include <zlib.h>

#include <new>

#include "base/bytes.h"
#include "base/errors.h"
#include "base/text.h"

namespace cache {
namespace {

constexpr std::uint16_t StreamHeader = 0x9C78;  // 78 9C read little-endian

void CheckHeader(const std::uint8_t* bytes) {
  const std::uint16_t found = base::GetLe16(bytes);
  if (found != StreamHeader) {
    throw base::Exception("Wrong header: " + base::PadLeft(base::Hex(found), 4));
  }
}

}  // namespace

TBuffer::TBuffer(std::size_t size) : size_(size) {
  // new[] of a plain byte type leaves the bytes uninitialised, so large buffers stay untouched.
  storage_.reset(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]);
  if (!storage_) throw base::EOutOfMemory();
  data_ = storage_.get();
}

void TRawInflater::TEnd::operator()(z_stream_s* stream) const noexcept {
  inflateEnd(stream);
  delete stream;
}

TRawInflater::~TRawInflater() = default;

TRawInflater TRawInflater::Start() {
  TRawInflater inflater;
  z_stream* stream = nullptr;
  base::SizeTo([&] { stream = new z_stream{}; });
  const int code = inflateInit2(stream, -15);
  if (code != Z_OK) {
    delete stream;
    if (code == Z_MEM_ERROR) throw base::EOutOfMemory();
    throw base::Edecompressionerror(zError(code));
  }
  inflater.stream_.reset(stream);
  return inflater;
}

PayloadFetch FetchPayload(const std::string& dataFile, std::uint32_t offset,
                          std::uint32_t packedSize, std::uint32_t unpackedSize) {
  PayloadFetch fetch;
  fetch.Data = base::TFile::OpenForReading(dataFile, &fetch.DataInfo);
  if (offset >= FieldLimit) throw base::EReadError();
  const std::uint64_t packedStart = static_cast<std::uint64_t>(offset) + 2;
  const bool regular = S_ISREG(fetch.DataInfo.st_mode);
  const auto fileSize = static_cast<std::uint64_t>(fetch.DataInfo.st_size);

  // Where the whole copy is known to be there, header and copy come in one read; the copy's
  // buffer then starts two bytes early.
  if (packedSize < FieldLimit && regular && fileSize >= packedStart + packedSize) {
    std::unique_ptr<std::uint8_t[]> both(new (std::nothrow) std::uint8_t[packedSize + 2u]);
    if (both) {
      fetch.Data.ReadExactlyAt(both.get(), packedSize + 2u, offset);
      CheckHeader(both.get());
      fetch.Packed = TBuffer(std::move(both), 2, packedSize);
    }
  }
  if (!fetch.Packed.Data()) {
    std::uint8_t header[2];
    fetch.Data.ReadExactlyAt(header, 2, offset);
    CheckHeader(header);
    if (packedSize >= FieldLimit) throw base::ERangeError();
    // A file too short for the copy fails before a buffer of that size is requested.
    if (regular && fileSize < packedStart + packedSize) throw base::EReadError();
    fetch.Packed = TBuffer(packedSize);
    fetch.Data.ReadExactlyAt(fetch.Packed.Data(), packedSize, packedStart);
  }

  fetch.Inflater = TRawInflater::Start();
  if (unpackedSize >= FieldLimit) throw base::ERangeError();
  fetch.Payload = TBuffer(unpackedSize);
  if (unpackedSize == 0) return fetch;

  z_stream& stream = fetch.Inflater.Stream();
  stream.next_in = fetch.Packed.Data();
  stream.avail_in = packedSize;
  stream.next_out = fetch.Payload.Data();
  stream.avail_out = unpackedSize;
  for (;;) {
    const int code = inflate(&stream, Z_NO_FLUSH);
    if (stream.avail_out == 0) return fetch;  // full, whether or not the data end here
    if (code == Z_STREAM_END) throw base::EReadError();
    if (code == Z_OK) continue;
    if (code == Z_MEM_ERROR) throw base::EOutOfMemory();
    // Z_DATA_ERROR, or Z_BUF_ERROR once the copy is used up: zlib's short text for the code.
    throw base::Edecompressionerror(zError(code));
  }
}

}  // namespace cache
