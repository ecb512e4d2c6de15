#pragma once

#include <chrono>
#include <cstdint>

#include "stream/encoder.h"

namespace tarnu::stream {

// Keeps a slow uplink's queue short: from how much waits in the video channel's queue and how fast
// it drains, it lowers the JPEG quality of the tiles while the queue backs up, raises it again as
// it drains, holds frames back while the queue already holds more than a moment's worth, and asks
// for a whole frame at full quality once the link is free again after frames were held or tiles
// went out at a lower quality. The backlog of such a whole frame alone neither owes another one
// nor lowers the quality: it is what the refresh costs, not motion. One stream loop owns a pacer.
//
// The channel counts only what has not yet reached the transport; behind it the transport's own
// send buffer, the socket and the modem hold up to a second more, unseen. So once the drain rate
// is known, frames go out at less than it (kShare), as if through a queue of the pacer's own, and
// those hidden queues empty instead of staying full. While the pace holds frames back and the
// channel's queue stays empty, the pace rises again: up to the rate measured at kProbe per second,
// beyond it more slowly, at kProbeBeyond, as beyond it the hidden queues fill again until the
// channel's queue backs up and the rate is measured anew.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  // Qualities from full down; the encoder's own quality comes first.
  static constexpr int kQualities[] = {kJpegQuality, 55, 40, 25};
  // Queue delays that move the quality one step down or up.
  static constexpr std::chrono::milliseconds kLowerAbove{80};
  static constexpr std::chrono::milliseconds kRaiseBelow{40};
  // No new frame goes into a queue that holds more than this.
  static constexpr std::chrono::milliseconds kHoldAbove{150};
  // The pace as a share of the measured drain rate, and how fast it rises (per second).
  static constexpr double kShare = 0.8;
  static constexpr double kProbe = 0.05;
  static constexpr double kProbeBeyond = 0.02;

  // Once per turn of the stream loop, before its frame is encoded: what waits in the queue now.
  void observe(std::uint64_t queued, Clock::time_point now);
  // The frame's messages went into the queue: `bytes` in all, at quality(), whole when `key`.
  void sent(std::uint64_t bytes, bool key);

  // The quality for the next frame's tiles.
  int quality() const { return kQualities[step_]; }
  // The queue holds more than kHoldAbove: the frame should wait (the encoder's reference is
  // untouched, so nothing is owed for it).
  bool hold() const { return delay() > kHoldAbove; }
  // Frames were held or tiles went out below full quality, and the link has room again at full
  // quality: a whole frame at full quality is owed, also on a still screen.
  bool refreshDue() const { return owed_ && step_ == 0 && delay() < kRaiseBelow; }

  // The pace, in bytes per second: a share of the drain rate measured, as it rose since; 0 until
  // measured.
  double pace() const { return pace_; }

  // How long the channel's queue takes to drain at the rate measured, or what was sent takes to
  // go out at the pace, whichever is longer (0 when both are empty).
  std::chrono::milliseconds delay() const;

 private:
  std::uint64_t queued_ = 0;     // at the last observation
  std::uint64_t sentSince_ = 0;  // bytes queued since then
  Clock::time_point at_{};
  Clock::time_point backedUpAt_{};  // when the queue last filled from empty
  double drained_ = 0;              // bytes drained since then
  double rateBefore_ = 0;           // the drain rate then
  double bytesPerSecond_ = 0;       // 0 until measured
  double pace_ = 0;                 // bytes per second to send at most; 0 until measured
  double ahead_ = 0;                // bytes sent that have not yet gone out at the pace
  std::size_t step_ = 0;            // index into kQualities
  // Frames were held or tiles sent below full quality since the last whole frame at full quality.
  bool owed_ = false;
  // The last bytes queued were a whole frame at full quality: what waits is its own backlog.
  bool wholeAlone_ = false;
};

}  // namespace tarnu::stream
