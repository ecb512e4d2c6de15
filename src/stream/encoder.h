#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/image.h"

namespace tarnu::stream {

// Frames travel as square tiles of this many pixels; edge tiles are narrower or lower.
inline constexpr int kTileSize = 128;
inline constexpr int kJpegQuality = 70;
inline constexpr std::uint8_t kTileType = 'T';
inline constexpr std::uint8_t kEndOfFrameType = 'E';
inline constexpr std::size_t kTileHeaderSize = 13;
inline constexpr std::size_t kEndOfFrameSize = 12;
// Qualities tried, in order, for a tile whose message would exceed the channel's limit.
inline constexpr int kFallbackQualities[] = {50, 30, 10};
inline constexpr std::size_t kNoMessageLimit = static_cast<std::size_t>(-1);
// Sizes and positions travel in 16 bits.
inline constexpr int kMaxFrameSide = 65535;

// One binary message of the video channel.
using Message = std::vector<std::uint8_t>;

class TileCompressor;
class TileWorkers;

// Cuts frames into tiles and turns the tiles that changed since the previous frame into tile
// messages, followed by an end-of-frame message. What the receiver has been sent is the last frame
// encoded, which the encoder keeps (sharing its buffer, not copying it): whoever writes pixels must
// not write into a buffer another picture holds (core::Image::shared()). One task owns an encoder;
// it is not safe for concurrent use. A frame with many changed tiles is compressed on helper
// threads as well, but every call has finished all its work when it returns.
class Encoder {
 public:
  // threads: how many threads, the caller's included, compress the tiles of one frame. No message
  // is larger than messageLimit bytes: a tile that would be is compressed again at falling
  // qualities (kFallbackQualities) until it fits, and is an error when it never does.
  explicit Encoder(unsigned threads = std::thread::hardware_concurrency(),
                   std::size_t messageLimit = kNoMessageLimit);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // The tile messages of the changed tiles in tile order, then the end-of-frame message; an empty
  // list when nothing changed. `key` sends every tile. Tiles are compressed at `quality` (and the
  // fallback qualities below it). The frame's pixels must not change afterwards: after a call
  // without an error the encoder keeps it as its reference.
  core::Result<std::vector<Message>> Encode(const core::Image& frame, bool key,
                                            int quality = kJpegQuality);

  // Lets tests reach the wrap of the frame counter.
  void setFrameNoForTesting(std::uint32_t frameNo) { frameNo_ = frameNo; }

 private:
  struct Tile {
    int x;
    int y;
    int w;
    int h;
  };

  // The tile's first byte in a picture of the frame's size.
  static const std::uint8_t* tileStart(const core::Image& image, const Tile& tile);
  bool bandUnchanged(const core::Image& frame, int top, int rows) const;
  bool changed(const core::Image& frame, const Tile& tile) const;
  core::Result<Message> encodeTile(TileCompressor& compressor, const core::Image& frame,
                                   const Tile& tile, int quality);
  core::Result<std::vector<Message>> encodeTiles(const core::Image& frame,
                                                 const std::vector<Tile>& tiles, int quality);
  core::Result<std::vector<Message>> encodeTilesInParallel(const core::Image& frame,
                                                           const std::vector<Tile>& tiles,
                                                           int quality);
  Message endOfFrame(const core::Image& frame, int tiles, bool key) const;

  // The pixels as the receiver has them: the last frame encoded without an error.
  core::Image ref_;
  std::uint32_t frameNo_ = 0;

  unsigned threads_;
  std::size_t messageLimit_;
  std::unique_ptr<TileCompressor> compressor_;
  // Started by the first frame with enough changed tiles to share out.
  std::unique_ptr<TileWorkers> workers_;
};

}  // namespace tarnu::stream
