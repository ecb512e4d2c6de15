#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tarnu::platform {

// The newest frame and its number, handed from the capture thread to the caller of trnSCKFrame.
// A capture thread publishes frames in B, G, R, X layout (the X server's and PipeWire's) without
// copying them; the one copy, swapped to R, G, B, A (and scaled when the capture was asked for
// narrower frames), happens when a caller takes the frame.
class FrameStore {
 public:
  struct View {
    const std::uint8_t* pixels = nullptr;
    int width = 0, height = 0;
    std::size_t stride = 0;
    int maxWidth = 0;  // when > 0 and narrower, the frame is handed out scaled to this width
  };

  // Makes `view` the newest frame, numbered one above the last; its pixels must stay unchanged
  // until the next publish() or retain().
  void publish(const View& view);
  // Copies the newest frame into the store's own memory, so that its source may go away.
  void retain();
  // The trnSCKFrame contract.
  std::int64_t take(std::uint8_t* dst, std::uint64_t dstSize, std::int32_t& width,
                    std::int32_t& height, std::int64_t last, int timeoutMs);
  std::int64_t count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cond_;
  std::int64_t count_ = 0;
  View view_;
  std::vector<std::uint8_t> kept_;    // grows as needed, never shrinks
  std::vector<std::uint8_t> scaled_;  // the frame scaled, before its swap; likewise
};

}  // namespace tarnu::platform
