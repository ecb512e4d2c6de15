/*
 * Compresses one rectangle of an RGBA frame into a message by letting TurboJPEG write straight
 * behind a header built in the same buffer. The constructor sizes that buffer once, each compress
 * call overwrites it, and the returned message is a copy, so a result outlives later calls.
 */
#include "stream/tile_compressor.h"

#include <turbojpeg.h>

#include <algorithm>

#include "stream/wire.h"

namespace tarnu::stream {

TileCompressor::TileCompressor()
    : handle_(tjInitCompress()),
      out_(kTileHeaderSize + tjBufSize(kTileSize, kTileSize, TJSAMP_420)) {}

TileCompressor::~TileCompressor() {
  if (handle_ != nullptr) tjDestroy(handle_);
}

core::Result<Message> TileCompressor::compress(const core::Image& frame, int x, int y, int w, int h,
                                               std::uint32_t frameNo, int quality) {
  // The constructor has no way to report a failed tjInitCompress, so the failure comes out here,
  // on each call.
  if (handle_ == nullptr) return core::fail(tjGetErrorStr2(nullptr));
  std::uint8_t* header = out_.data();
  header[0] = kTileType;
  putBigEndian32(header + 1, frameNo);
  putBigEndian16(header + 5, static_cast<std::uint16_t>(x));
  putBigEndian16(header + 7, static_cast<std::uint16_t>(y));
  putBigEndian16(header + 9, static_cast<std::uint16_t>(w));
  putBigEndian16(header + 11, static_cast<std::uint16_t>(h));

  // The frame's own stride is passed below, so TurboJPEG steps from one tile row to the next
  // without a copy.
  const std::uint8_t* source =
      frame.row(y) + static_cast<std::size_t>(x) * core::Image::kBytesPerPixel;
  unsigned char* jpeg = out_.data() + kTileHeaderSize;
  // Comes back as the length of the JPEG, which sets where the message ends.
  unsigned long jpegSize = out_.size() - kTileHeaderSize;
  // The buffer is sized for the worst case, so TurboJPEG writes into it and never reallocates.
  if (tjCompress2(handle_, source, w, static_cast<int>(frame.stride()), h, TJPF_RGBA, &jpeg,
                  &jpegSize, TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0) {
    return core::fail(tjGetErrorStr2(handle_));
  }
  return Message(out_.begin(),
                 out_.begin() + static_cast<std::ptrdiff_t>(kTileHeaderSize + jpegSize));
}

}  // namespace tarnu::stream
