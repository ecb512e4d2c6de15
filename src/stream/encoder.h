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
// messages, followed by an end-of-frame message. Keeps a copy of what the receiver has been sent.
// One task owns an encoder; it is not safe for concurrent use. A frame with many changed tiles is
// compressed on helper threads as well, but every call has finished all its work when it returns.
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
  // fallback qualities below it). The frame must not change during the call.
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

  // The tile's first byte in the frame, and in the reference.
  static const std::uint8_t* tileStart(const core::Image& frame, const Tile& tile);
  std::size_t refOffset(const Tile& tile) const;
  bool bandUnchanged(const core::Image& frame, int top, int rows) const;
  bool changed(const core::Image& frame, const Tile& tile, bool key) const;
  void copyTile(const core::Image& frame, const Tile& tile);
  core::Result<Message> encodeTile(TileCompressor& compressor, const core::Image& frame,
                                   const Tile& tile, int quality);
  core::Result<std::vector<Message>> encodeTiles(const core::Image& frame,
                                                 const std::vector<Tile>& tiles, int quality);
  core::Result<std::vector<Message>> encodeTilesInParallel(const core::Image& frame,
                                                           const std::vector<Tile>& tiles,
                                                           int quality);
  Message endOfFrame(int tiles, bool key) const;

  // The pixels as the receiver has them, rows packed: row y starts at byte y·width·4. Its length
  // is that of the pixel buffer of the frame that created it.
  std::vector<std::uint8_t> ref_;
  int width_ = 0;
  int height_ = 0;
  std::uint32_t frameNo_ = 0;

  unsigned threads_;
  std::size_t messageLimit_;
  std::unique_ptr<TileCompressor> compressor_;
  // Started by the first frame with enough changed tiles to share out.
  std::unique_ptr<TileWorkers> workers_;
};

}  // namespace tarnu::stream
