#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "core/image.h"
#include "stream/encoder.h"

namespace tarnu::stream {

// Turns one tile of a frame into a tile message: the 13-byte header, then a baseline JPEG
// compressed straight from the frame's rows. Owns a TurboJPEG handle and the output buffer that
// serves every tile, so one compressor belongs to one thread.
class TileCompressor {
 public:
  TileCompressor();
  ~TileCompressor();
  TileCompressor(const TileCompressor&) = delete;
  TileCompressor& operator=(const TileCompressor&) = delete;

  // The tile at (x, y), w × h pixels, relative to the frame's corner, at JPEG `quality`.
  core::Result<Message> compress(const core::Image& frame, int x, int y, int w, int h,
                                 std::uint32_t frameNo, int quality = kJpegQuality);

 private:
  void* handle_;  // tjhandle
  // Header and JPEG of the current tile, large enough for the largest tile JPEG.
  std::vector<std::uint8_t> out_;
};

}  // namespace tarnu::stream
