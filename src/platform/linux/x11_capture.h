#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bridge.h"

namespace tarnu::platform::x11 {

// The newest frame and its number, handed from the capture thread to the caller of trnSCKFrame.
// The capture thread publishes frames in the server's B, G, R, X layout without copying them;
// the one copy, swapped to R, G, B, A, happens when a caller takes the frame.
class FrameStore {
 public:
  struct View {
    const std::uint8_t* pixels = nullptr;
    int width = 0, height = 0;
    std::size_t stride = 0;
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
  std::vector<std::uint8_t> kept_;  // grows as needed, never shrinks
};

// One running capture of one monitor: its own X connection and thread, two shared-memory frames
// that the thread grabs into by turns, damage and cursor tracking.
class CaptureStream {
 public:
  // Starts capturing; kCaptureStarted or the failure code, with the stream in `out` on success.
  static int start(const std::string& displayName, DisplayID id, int maxWidth, int fps,
                   std::shared_ptr<FrameStore> store, std::unique_ptr<CaptureStream>& out);
  // Stops the thread, keeps the last frame in the store and releases the shared memory.
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;
  // False once the capture can deliver no more frames (its monitor or server is gone).
  bool running() const;

  struct Impl;

 private:
  explicit CaptureStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnu::platform::x11
