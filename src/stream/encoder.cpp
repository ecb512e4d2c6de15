#include "stream/encoder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "stream/tile_compressor.h"
#include "stream/tile_workers.h"
#include "stream/wire.h"

namespace tarnu::stream {

namespace {
constexpr std::size_t kPixel = core::Image::kBytesPerPixel;
// Below this many changed tiles, waking helper threads costs about what they would save.
constexpr std::size_t kParallelMinTiles = 8;
}  // namespace

Encoder::Encoder(unsigned threads, std::size_t messageLimit)
    : threads_(std::max(1u, threads)),
      messageLimit_(messageLimit),
      compressor_(std::make_unique<TileCompressor>()) {}

Encoder::~Encoder() = default;

core::Result<std::vector<Message>> Encoder::Encode(const core::Image& frame, bool key,
                                                   int quality) {
  const int w = frame.width();
  const int h = frame.height();
  if (w == 0 || h == 0) return core::fail("empty frame");
  if (w > kMaxFrameSide || h > kMaxFrameSide) return core::fail("frame too large");

  if (ref_.width() != w || ref_.height() != h) key = true;
  ++frameNo_;

  std::vector<Tile> tiles;
  for (int ty = 0; ty < h; ty += kTileSize) {
    const int th = std::min(kTileSize, h - ty);
    if (!key && bandUnchanged(frame, ty, th)) continue;
    for (int tx = 0; tx < w; tx += kTileSize) {
      Tile tile{tx, ty, std::min(kTileSize, w - tx), th};
      if (key || changed(frame, tile)) tiles.push_back(tile);
    }
  }
  // An unchanged frame sends nothing, not even an end-of-frame message; its number is used up.
  if (tiles.empty()) return std::vector<Message>{};

  auto messages = encodeTiles(frame, tiles, quality);
  if (!messages) return messages;
  messages->push_back(endOfFrame(frame, static_cast<int>(tiles.size()), key));
  ref_ = frame;
  return messages;
}

const std::uint8_t* Encoder::tileStart(const core::Image& image, const Tile& tile) {
  return image.row(tile.y) + static_cast<std::size_t>(tile.x) * kPixel;
}

// Most of a screen stays as it was. Comparing a whole band of tiles at once runs at the speed of
// one memcmp over the frame; only a band that differs is compared tile by tile.
bool Encoder::bandUnchanged(const core::Image& frame, int top, int rows) const {
  const std::size_t rowBytes = static_cast<std::size_t>(frame.width()) * kPixel;
  const std::uint8_t* src = frame.row(top);
  const std::uint8_t* ref = ref_.row(top);
  if (frame.stride() == rowBytes && ref_.stride() == rowBytes) {
    return std::memcmp(src, ref, rowBytes * static_cast<std::size_t>(rows)) == 0;
  }
  for (int j = 0; j < rows; ++j, src += frame.stride(), ref += ref_.stride()) {
    if (std::memcmp(src, ref, rowBytes) != 0) return false;
  }
  return true;
}

bool Encoder::changed(const core::Image& frame, const Tile& tile) const {
  const std::size_t rowBytes = static_cast<std::size_t>(tile.w) * kPixel;
  const std::uint8_t* src = tileStart(frame, tile);
  const std::uint8_t* ref = tileStart(ref_, tile);
  for (int j = 0; j < tile.h; ++j, src += frame.stride(), ref += ref_.stride()) {
    if (std::memcmp(src, ref, rowBytes) != 0) return true;
  }
  return false;
}

core::Result<Message> Encoder::encodeTile(TileCompressor& compressor, const core::Image& frame,
                                          const Tile& tile, int quality) {
  auto message = compressor.compress(frame, tile.x, tile.y, tile.w, tile.h, frameNo_, quality);
  for (int fallback : kFallbackQualities) {
    if (!message || message->size() <= messageLimit_) return message;
    if (fallback >= quality) continue;
    message = compressor.compress(frame, tile.x, tile.y, tile.w, tile.h, frameNo_, fallback);
  }
  if (message && message->size() > messageLimit_)
    return core::fail("tile too large for one message");
  return message;
}

// A failure leaves the reference as it was; the caller answers it with a key frame.
core::Result<std::vector<Message>> Encoder::encodeTiles(const core::Image& frame,
                                                        const std::vector<Tile>& tiles,
                                                        int quality) {
  if (threads_ > 1 && tiles.size() >= kParallelMinTiles) {
    return encodeTilesInParallel(frame, tiles, quality);
  }
  std::vector<Message> messages;
  messages.reserve(tiles.size() + 1);
  for (const Tile& tile : tiles) {
    auto message = encodeTile(*compressor_, frame, tile, quality);
    if (!message) return std::unexpected(message.error());
    messages.push_back(std::move(*message));
  }
  return messages;
}

// Every thread takes the next tile not yet taken and puts its message in the tile's own slot, so
// the messages keep tile order whoever encodes them.
core::Result<std::vector<Message>> Encoder::encodeTilesInParallel(const core::Image& frame,
                                                                  const std::vector<Tile>& tiles,
                                                                  int quality) {
  if (!workers_) workers_ = std::make_unique<TileWorkers>(threads_ - 1);
  std::vector<Message> messages(tiles.size());
  std::vector<std::optional<core::Error>> errors(tiles.size());
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> failed = false;
  workers_->run(*compressor_, [&](TileCompressor& compressor) {
    while (!failed.load(std::memory_order_relaxed)) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= tiles.size()) return;
      auto message = encodeTile(compressor, frame, tiles[i], quality);
      if (!message) {
        errors[i] = std::move(message.error());
        failed = true;
        return;
      }
      messages[i] = std::move(*message);
    }
  });
  for (auto& error : errors) {
    if (error) return std::unexpected(std::move(*error));
  }
  messages.reserve(tiles.size() + 1);
  return messages;
}

Message Encoder::endOfFrame(const core::Image& frame, int tiles, bool key) const {
  Message message(kEndOfFrameSize);
  message[0] = kEndOfFrameType;
  putBigEndian32(&message[1], frameNo_);
  putBigEndian16(&message[5], static_cast<std::uint16_t>(frame.width()));
  putBigEndian16(&message[7], static_cast<std::uint16_t>(frame.height()));
  putBigEndian16(&message[9], static_cast<std::uint16_t>(tiles));
  message[11] = key ? 1 : 0;
  return message;
}

}  // namespace tarnu::stream
