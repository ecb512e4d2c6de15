#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "stream/pacer.h"

namespace tarnu::stream {

// What the stream loop does with a frame it has: encode it whole (`key`) or only what changed, at
// `quality` (the tiles' JPEG quality).
struct Turn {
  bool key = false;
  int quality = kJpegQuality;
};

// Decides, turn by turn of one stream loop, what goes out on the video channel and when, so that
// the loop only pumps frames from the capture to the channel. A whole frame goes out at the start,
// on a size change, at least every keyFrameInterval while frames come, for a key-frame request
// (on a still screen the latest frame once more, within one turn), after frames were dropped
// because more than kMaxQueued waited in the channel's queue, after a frame whose encoding failed,
// and when the pacer owes one. Frames wait while the pacer holds them back. The times are the
// caller's, so that tests drive the clock. One stream loop owns a scheduler.
class Scheduler {
 public:
  using Clock = Pacer::Clock;

  // Frames are dropped, not encoded, while more than this waits in the channel's queue.
  static constexpr std::uint64_t kMaxQueued = 4 * 1024 * 1024;

  explicit Scheduler(std::chrono::milliseconds keyFrameInterval);

  // Once per turn of the loop, once it has waited for a frame: how much waits in the channel's
  // queue, whether the viewer asked for a whole frame since the last turn.
  void observe(std::uint64_t queued, bool keyRequested, Clock::time_point now);
  // No new frame came: whether the latest frame should go once more, as a whole frame is owed.
  bool wantsAgain() const { return pending_ && sentAny_; }
  // For a frame of this size: how to encode it, or nothing when it is held back or dropped.
  std::optional<Turn> next(int width, int height, Clock::time_point now);
  // The frame's messages went into the channel: `bytes` in all (0 when nothing had changed).
  void sent(const Turn& turn, std::uint64_t bytes, Clock::time_point now);
  // Nothing of the frame went out (its encoding failed): the next one goes whole.
  void failed() { pending_ = true; }

 private:
  const std::chrono::milliseconds keyFrameInterval_;
  Pacer pacer_;
  std::uint64_t queued_ = 0;  // at the last observation
  bool pending_ = true;       // a whole frame is owed
  bool sentAny_ = false;
  Clock::time_point lastKey_{};
  // The size of the last frame handed out to encode; a frame of another size goes whole.
  int width_ = 0;
  int height_ = 0;
};

}  // namespace tarnu::stream
