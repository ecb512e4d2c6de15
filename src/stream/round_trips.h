#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace tarnu::stream {

// What a viewer's acknowledgements tell about the link: each frame's round trip from sending it to
// its acknowledgement, and above the smallest recent one (the link without a queue) the delay that
// builds in the queues below the channel, which the channel's own count never shows. The frames
// in flight are those sent and not yet acknowledged; an acknowledgement covers the frames before
// it too (the viewer decodes in order, and drops what it cannot), and a frame unacknowledged for
// kLostAfter counts as lost, so that a viewer that stops acknowledging holds nothing back for
// long. The times are the caller's. One stream loop owns it.
class RoundTrips {
 public:
  using Clock = std::chrono::steady_clock;

  // The base is the smallest round trip of this long.
  static constexpr std::chrono::seconds kBaseSpan{10};
  static constexpr std::chrono::milliseconds kLostAfter{1000};

  // Frame `frame` (its number, from 1, one more per frame) went into the channel.
  void sent(std::uint32_t frame, Clock::time_point now);
  // The viewer acknowledged `frame`: the acknowledgement came at `at`.
  void acked(std::uint32_t frame, Clock::time_point at);

  // The viewer acknowledges frames: an acknowledgement of a frame sent came.
  bool acknowledging() const { return latest_.has_value(); }
  // The latest round trip above the base; 0 before any.
  std::chrono::milliseconds delay() const;
  // The number of the frame acknowledged last; 0 before any.
  std::uint32_t lastAcked() const { return lastAcked_; }
  // How long the oldest frame in flight has waited for its acknowledgement (0 with none, or after
  // kLostAfter: lost).
  std::chrono::milliseconds oldestWait(Clock::time_point now);

 private:
  std::deque<std::pair<std::uint32_t, Clock::time_point>> inFlight_;   // oldest first
  std::deque<std::pair<Clock::time_point, Clock::duration>> samples_;  // the base span's
  std::optional<Clock::duration> latest_;
  std::uint32_t lastAcked_ = 0;
};

}  // namespace tarnu::stream
