#include "stream/frame_writer.h"

#include <cstring>

#include "stream/video_encoder.h"
#include "stream/video_messages.h"

namespace tarnu::stream {

namespace {

// The tile encoder sends only the tiles that changed, and nothing for an unchanged frame.
class TileWriter final : public FrameWriter {
 public:
  TileWriter(unsigned threads, std::size_t messageLimit) : encoder_(threads, messageLimit) {}

  core::Result<std::vector<Message>> write(const core::Image& frame, const Turn& turn,
                                           std::uint64_t) override {
    return encoder_.Encode(frame, turn.key, turn.quality);
  }
  std::uint32_t lastFrame() const override { return 0; }

 private:
  Encoder encoder_;
};

bool samePixels(const core::Image& a, const core::Image& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  const std::size_t rowBytes = static_cast<std::size_t>(a.width()) * core::Image::kBytesPerPixel;
  for (int j = 0; j < a.height(); ++j) {
    if (std::memcmp(a.row(j), b.row(j), rowBytes) != 0) return false;
  }
  return true;
}

// Video encodes the whole picture each time: a frame the same as the last one written is not
// encoded unless the turn owes it.
class VideoWriter final : public FrameWriter {
 public:
  VideoWriter(std::unique_ptr<VideoEncoder> encoder, std::size_t messageLimit)
      : encoder_(std::move(encoder)), messageLimit_(messageLimit) {}

  core::Result<std::vector<Message>> write(const core::Image& frame, const Turn& turn,
                                           std::uint64_t captureMicros) override {
    if (!turn.owed && samePixels(frame, last_)) return std::vector<Message>{};
    encoder_->setBitrate(turn.kbit);  // tells libvpx only of a change
    auto encoded = encoder_->encode(frame, turn.key, turn.sharp);
    if (!encoded) return std::unexpected(encoded.error());
    last_ = frame;
    return videoMessages(*encoded, ++frameNo_, captureMicros, messageLimit_);
  }
  std::uint32_t lastFrame() const override { return frameNo_; }

 private:
  std::unique_ptr<VideoEncoder> encoder_;
  std::size_t messageLimit_;
  core::Image last_;
  std::uint32_t frameNo_ = 0;
};

}  // namespace

core::Result<std::unique_ptr<FrameWriter>> FrameWriter::New(Codec codec, unsigned threads, int fps,
                                                            std::size_t messageLimit) {
  if (codec == Codec::kTiles) return std::make_unique<TileWriter>(threads, messageLimit);
  auto encoder = VideoEncoder::New(codec, threads, static_cast<unsigned>(fps));
  if (!encoder) return std::unexpected(encoder.error());
  return std::make_unique<VideoWriter>(std::move(*encoder), messageLimit);
}

}  // namespace tarnu::stream
