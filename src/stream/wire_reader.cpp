/*
 * Joins messages back into frames, holding at most one unfinished frame in partial_. read() sorts
 * a message by its first byte and length; tiles and video pieces are added to the unfinished
 * frame, and an end-of-frame message or the last video piece hands it out. A message that does not
 * fit the frame in progress makes the reader give that frame up, so messages must be fed in the
 * order they were sent.
 */
#include "stream/wire_reader.h"

#include "stream/encoder.h"
#include "stream/video_messages.h"
#include "stream/wire.h"

namespace tarnu::stream {

std::optional<WireFrame> WireReader::read(std::span<const std::uint8_t> message) {
  if (!message.empty()) {
    // A tile must carry at least one byte after its header, while a video message may be a bare
    // header, as an empty frame produces.
    if (message[0] == kTileType && message.size() > kTileHeaderSize) return readTile(message);
    if (message[0] == kEndOfFrameType && message.size() == kEndOfFrameSize) {
      return readEndOfFrame(message);
    }
    if (message[0] == kVideoType && message.size() >= kVideoHeaderSize) return readVideo(message);
  }
  ++dropped_;
  return std::nullopt;
}

std::optional<WireFrame> WireReader::readTile(std::span<const std::uint8_t> m) {
  const std::uint32_t frameNo = bigEndian32(&m[1]);
  // Another frame's tile, or a tile during a video frame, means the end of the frame in progress
  // was missed.
  if (partial_ && (partial_->kind != WireFrame::Kind::kTiles || partial_->frameNo != frameNo)) {
    abandon();
  }
  if (!partial_) partial_ = WireFrame{.kind = WireFrame::Kind::kTiles, .frameNo = frameNo};
  partial_->tiles.push_back({bigEndian16(&m[5]), bigEndian16(&m[7]), bigEndian16(&m[9]),
                             bigEndian16(&m[11]),
                             std::vector<std::uint8_t>(m.begin() + kTileHeaderSize, m.end())});
  ++partial_->messages;
  partial_->bytes += m.size();
  return std::nullopt;
}

std::optional<WireFrame> WireReader::readEndOfFrame(std::span<const std::uint8_t> m) {
  const std::uint32_t frameNo = bigEndian32(&m[1]);
  // Starts from an empty frame because one without tiles consists of this message alone; it is
  // complete if the announced count is zero too.
  WireFrame frame{.kind = WireFrame::Kind::kTiles, .frameNo = frameNo};
  if (partial_ && partial_->kind == WireFrame::Kind::kTiles && partial_->frameNo == frameNo) {
    frame = std::move(*partial_);
  } else if (partial_) {
    abandon();
  }
  partial_.reset();
  frame.width = bigEndian16(&m[5]);
  frame.height = bigEndian16(&m[7]);
  frame.key = m[11] == 1;
  ++frame.messages;
  frame.bytes += m.size();
  // With 3 tiles announced and 2 received, the frame is dropped. partial_ is already cleared, so
  // the count is raised here and not through abandon().
  if (frame.tiles.size() != bigEndian16(&m[9])) {
    ++dropped_;
    return std::nullopt;
  }
  return frame;
}

std::optional<WireFrame> WireReader::readVideo(std::span<const std::uint8_t> m) {
  const std::uint32_t frameNo = bigEndian32(&m[2]);
  const std::size_t size = bigEndian32(&m[18]);
  const std::size_t offset = bigEndian32(&m[22]);
  const auto data = m.subspan(kVideoHeaderSize);
  if (offset == 0) {
    // Offset zero starts a frame anew, even if its number equals that of the one in progress.
    if (partial_) abandon();
    partial_ = WireFrame{.kind = WireFrame::Kind::kVideo,
                         .frameNo = frameNo,
                         .width = bigEndian16(&m[6]),
                         .height = bigEndian16(&m[8]),
                         .key = (m[1] & kVideoKeyFlag) != 0,
                         .captureMicros = bigEndian64(&m[10])};
    partial_->data.reserve(size);
    expected_ = size;
  } else if (!partial_ || partial_->kind != WireFrame::Kind::kVideo ||
             partial_->frameNo != frameNo || partial_->data.size() != offset || expected_ != size) {
    // The rest of a frame already given up counts once; a frame whose beginning never came, too.
    if (partial_) {
      // With pieces at offsets 0, 1000, 2000 and 3000 and the second lost, the third lands here.
      // The fourth then finds no partial frame and givenUp_ already equal to its number, so it
      // adds nothing to the count.
      abandon();
    } else if (givenUp_ != frameNo) {
      givenUp_ = frameNo;
      ++dropped_;
    }
    return std::nullopt;
  }
  // Tested before appending, so the joined data never exceeds the announced size.
  if (partial_->data.size() + data.size() > expected_) {
    abandon();
    return std::nullopt;
  }
  partial_->data.insert(partial_->data.end(), data.begin(), data.end());
  ++partial_->messages;
  partial_->bytes += m.size();
  // An announced size of zero completes at once, with empty data.
  if (partial_->data.size() < expected_) return std::nullopt;
  std::optional<WireFrame> frame = std::move(partial_);
  // Moving from an optional leaves it engaged; without the reset, the next message would meet an
  // emptied frame.
  partial_.reset();
  return frame;
}

void WireReader::abandon() {
  // The number is saved before the reset so that later pieces of this frame are not counted again.
  if (partial_) givenUp_ = partial_->frameNo;
  partial_.reset();
  ++dropped_;
}

}  // namespace tarnu::stream
