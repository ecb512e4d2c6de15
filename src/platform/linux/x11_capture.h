#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bridge.h"
#include "platform/linux/capture_slot.h"
#include "platform/linux/frame_store.h"

namespace tarnu::platform::x11 {

// One running capture of one monitor: its own X connection and thread, two shared-memory frames
// that the thread grabs into by turns, damage and cursor tracking.
class CaptureStream final : public RunningCapture {
 public:
  // Starts capturing; kCaptureStarted or the failure code, with the stream in `out` on success.
  static int start(const std::string& displayName, DisplayID id, int maxWidth, int fps,
                   std::shared_ptr<FrameStore> store, std::unique_ptr<CaptureStream>& out);
  // Stops the thread, keeps the last frame in the store and releases the shared memory.
  ~CaptureStream() override;
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;
  // False once the capture can deliver no more frames (its monitor or server is gone).
  bool running() override;

  struct Impl;

 private:
  explicit CaptureStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnu::platform::x11
