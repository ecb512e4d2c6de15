#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/linux/frame_store.h"

namespace tarnu::platform::wayland {

// What a PipeWire capture is asked for: node `node` of the remote `fd`, its frames handed out
// scaled down to `maxWidth` when they are wider, at most `fps` a second.
struct CaptureRequest {
  int fd = -1;
  std::uint32_t node = 0;
  int maxWidth = 0;
  int fps = 0;
};

// One running capture of a portal stream: a GStreamer pipeline from pipewiresrc into an appsink
// and a thread that hands its newest frame to the store without copying it.
class PipeWireCapture {
 public:
  // Starts the pipeline and waits up to `timeout` for its first frame; kCaptureStarted or the
  // failure code, with the capture in `out` on success.
  static int start(const CaptureRequest& request, std::shared_ptr<FrameStore> store,
                   std::chrono::milliseconds timeout, std::unique_ptr<PipeWireCapture>& out);
  // Stops the pipeline and keeps the last frame in the store.
  ~PipeWireCapture();
  PipeWireCapture(const PipeWireCapture&) = delete;
  PipeWireCapture& operator=(const PipeWireCapture&) = delete;
  // False once the stream has ended or failed: no frame will come.
  bool running() const;

  struct Impl;

 private:
  explicit PipeWireCapture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnu::platform::wayland
