#include "stream/scheduler.h"

namespace tarnu::stream {

Scheduler::Scheduler(std::chrono::milliseconds keyFrameInterval)
    : keyFrameInterval_(keyFrameInterval) {}

void Scheduler::observe(std::uint64_t queued, bool keyRequested, Clock::time_point now) {
  queued_ = queued;
  pacer_.observe(queued, now);
  if (keyRequested || pacer_.refreshDue()) pending_ = true;
}

std::optional<Turn> Scheduler::next(int width, int height, Clock::time_point now) {
  if (queued_ > kMaxQueued) {
    pending_ = true;  // the viewer falls behind: drop, and resume with a whole frame
    return std::nullopt;
  }
  // A slow uplink: the next frame goes once the queue is shorter. What the viewer has is
  // untouched, so nothing is owed for the frame held back.
  if (pacer_.hold()) return std::nullopt;
  const bool resized = width != width_ || height != height_;
  width_ = width;
  height_ = height;
  return Turn{.key = pending_ || resized || now - lastKey_ > keyFrameInterval_,
              .quality = pacer_.quality()};
}

void Scheduler::sent(const Turn& turn, std::uint64_t bytes, Clock::time_point now) {
  pacer_.sent(bytes, turn.key);
  if (turn.key) lastKey_ = now;
  pending_ = false;
  sentAny_ = true;
}

}  // namespace tarnu::stream
