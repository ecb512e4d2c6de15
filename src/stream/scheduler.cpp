#include "stream/scheduler.h"

#include <algorithm>

namespace tarnu::stream {

Scheduler::Scheduler(Codec codec, std::chrono::milliseconds keyFrameInterval)
    : video_(codec != Codec::kTiles), keyFrameInterval_(keyFrameInterval) {}

void Scheduler::observe(std::uint64_t queued, bool keyRequested, Clock::time_point now) {
  queued_ = queued;
  pacer_.observe(queued, now);
  // Video needs no refresh after a rush: its sharp frame at rest is the current picture.
  if (keyRequested || (!video_ && pacer_.refreshDue())) pending_ = true;
  if (video_) followTheLink(now);
  now_ = now;
}

// While the channel's queue backs up, the pace the pacer measured sets the rate; while the link
// has room, the rate climbs, beyond the pace only as fast as the pacer finds that the link takes
// more (meanwhile the pacer's hold skips a frame now and then). Acknowledgements see the queues
// below the channel: with them, the pace only lowers the rate, the delay they show cuts it, and it
// climbs only while that delay is near the base.
void Scheduler::followTheLink(Clock::time_point now) {
  const bool acked = trips_.acknowledging();
  const auto above = trips_.delay();
  const auto delay = pacer_.delay();
  if (queued_ > 0 && delay > Pacer::kLowerAbove && pacer_.pace() > 0) {
    const double paced = kHeadroom * pacer_.pace() * 8 / 1000;
    kbit_ = acked ? std::min(kbit_, paced) : paced;
  } else if (acked && above > kCutAbove) {
    if (trips_.lastAcked() > cutAt_) {
      kbit_ *= kCut;
      cutAt_ = lastSent_;
    }
  } else if (delay < Pacer::kRaiseBelow && now_ != Clock::time_point{} &&
             (!acked || above <= kNearBase)) {
    kbit_ *= 1 + kRise * std::chrono::duration<double>(now - now_).count();
  }
  kbit_ = std::clamp<double>(kbit_, kMinKbit, kMaxKbit);
}

bool Scheduler::held(Clock::time_point now) {
  return pacer_.hold() || (trips_.acknowledging() && trips_.oldestWait(now) >= kWindow);
}

bool Scheduler::sharpDue(Clock::time_point now) const {
  return video_ && sharpOwed_ && now - lastChange_ >= kRestAfter;
}

std::optional<Turn> Scheduler::next(int width, int height, Clock::time_point now) {
  if (queued_ > kMaxQueued) {
    pending_ = true;  // the viewer falls behind: drop, and resume with a whole frame
    return std::nullopt;
  }
  // A slow uplink: the frame is skipped, the next one goes once the queue is shorter. What the
  // viewer has is untouched, so nothing is owed for it but, for video, the picture at rest.
  if (held(now)) {
    if (video_) {
      sharpOwed_ = true;
      lastChange_ = now;
    }
    return std::nullopt;
  }
  const bool resized = width != width_ || height != height_;
  width_ = width;
  height_ = height;
  const bool sharp = sharpDue(now);
  return Turn{.key = pending_ || resized || now - lastKey_ > keyFrameInterval_,
              .quality = pacer_.quality(),
              .sharp = sharp,
              .owed = video_ && (pending_ || sharp),
              .kbit = video_ ? static_cast<std::uint32_t>(kbit_) : 0};
}

void Scheduler::sent(const Turn& turn, std::uint64_t bytes, std::uint32_t frame,
                     Clock::time_point now) {
  pacer_.sent(bytes, turn.key);
  pending_ = false;
  sentAny_ = true;
  if (bytes == 0) return;  // nothing had changed
  if (turn.key) lastKey_ = now;
  if (!video_) return;
  if (frame != 0) {
    trips_.sent(frame, now);
    lastSent_ = frame;
  }
  sharpOwed_ = !turn.sharp;
  if (!turn.sharp) lastChange_ = now;
}

}  // namespace tarnu::stream
