#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/linux/frame_store.h"

namespace tarnu::platform {

// A capture of a Linux bridge, running from its start until it is destroyed, which stops it and
// leaves its last frame in the store. It may end earlier by itself.
class RunningCapture {
 public:
  virtual ~RunningCapture() = default;
  // False once it delivers no more frames (its display, its server or its session went away).
  virtual bool running() = 0;
};

// The bridge's one continuous capture: the store its frames go to, the capture that runs and the
// serial of the start it belongs to (the contract's captureSerial and stopCapture). Safe to call
// from any thread; the functions it is handed run under its lock.
class CaptureSlot {
 public:
  using Open = std::function<int(std::unique_ptr<RunningCapture>&)>;

  CaptureSlot() : store_(std::make_shared<FrameStore>()) {}
  CaptureSlot(const CaptureSlot&) = delete;
  CaptureSlot& operator=(const CaptureSlot&) = delete;

  // Where a capture publishes its frames.
  const std::shared_ptr<FrameStore>& store() const { return store_; }

  // Stops the running capture (one per process), then lets `open` start the next into its
  // argument. Returns what `open` returns; on kCaptureStarted the new capture runs under a new
  // serial.
  int start(const Open& open);
  // The serial of the running capture; 0 when none runs or it has ended by itself.
  std::uint64_t serial();
  // Stops the running capture, if any.
  void stop();
  // Stops the running capture only when it is the one started as `serial`.
  void stop(std::uint64_t serial);
  // Stops the running capture when `owned()` says it is to go.
  void stopIf(const std::function<bool()>& owned);

 private:
  void stopLocked();

  const std::shared_ptr<FrameStore> store_;
  std::mutex mu_;
  std::unique_ptr<RunningCapture> capture_;
  std::uint64_t serial_ = 0;   // of capture_; 0 when none runs
  std::uint64_t serials_ = 0;  // the last serial handed out
};

}  // namespace tarnu::platform
