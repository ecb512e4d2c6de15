#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"
#include "core/image.h"
#include "stream/codec.h"

namespace tarnu::stream {

// One compressed picture of a video stream.
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  bool key = false;
  int width = 0;
  int height = 0;
};

// The target rate of a new encoder: 1080p screen motion stays readable at it, and with the rate
// control's overshoot and the messages' headers the stream stays under 6 Mbit/s.
inline constexpr std::uint32_t kDefaultVideoKbit = 5800;

// libvpx in real-time mode tuned for screen content. One task owns an encoder; it is not safe for
// concurrent use. Every call has finished its work when it returns (no frame is held back).
class VideoEncoder {
 public:
  // threads: how many threads libvpx may use for one frame (each codec uses no more than pays,
  // see the encoder). fps: the rate frames come at, at most, which the rate control spreads the
  // target over.
  static core::Result<std::unique_ptr<VideoEncoder>> New(Codec codec, unsigned threads,
                                                         unsigned fps = 30);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // A key frame when `key`, on the first frame and on a size change. `sharp` encodes this frame at
  // a quality that shows text as crisply as quality-70 tiles do, for a screen at rest; the frames
  // after it go back to the target rate.
  core::Result<EncodedFrame> encode(const core::Image& rgba, bool key, bool sharp = false);
  // The target for the frames that follow.
  void setBitrate(std::uint32_t kbitPerSecond);

 private:
  class Impl;
  explicit VideoEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnu::stream
