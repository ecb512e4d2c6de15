#include "platform/linux/capture_slot.h"

#include "platform/bridge.h"

namespace tarnu::platform {

int CaptureSlot::start(const Open& open) {
  std::lock_guard lock(mu_);
  stopLocked();
  std::unique_ptr<RunningCapture> capture;
  const int code = open(capture);
  if (code != kCaptureStarted) return code;
  capture_ = std::move(capture);
  serial_ = ++serials_;
  return kCaptureStarted;
}

std::uint64_t CaptureSlot::serial() {
  std::lock_guard lock(mu_);
  return capture_ && capture_->running() ? serial_ : 0;
}

void CaptureSlot::stop() {
  std::lock_guard lock(mu_);
  stopLocked();
}

void CaptureSlot::stop(std::uint64_t serial) {
  std::lock_guard lock(mu_);
  if (serial != 0 && serial == serial_) stopLocked();
}

void CaptureSlot::stopIf(const std::function<bool()>& owned) {
  std::lock_guard lock(mu_);
  if (capture_ && owned()) stopLocked();
}

void CaptureSlot::stopLocked() {
  capture_.reset();
  serial_ = 0;
}

}  // namespace tarnu::platform
