#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "stream/codec.h"
#include "stream/pacer.h"
#include "stream/round_trips.h"
#include "stream/video_encoder.h"

namespace tarnu::stream {

// What the stream loop does with a frame it has.
struct Turn {
  bool key = false;            // encode it whole
  int quality = kJpegQuality;  // tiles: their JPEG quality
  bool sharp = false;          // video: the screen rests, encode it as sharp as tiles are
  bool owed = false;           // video: it goes out even when nothing changed since the last one
  std::uint32_t kbit = 0;      // video: the target rate, in kbit/s
};

// Decides, turn by turn of one stream loop, what goes out on the video channel and when, so that
// the loop only pumps frames from the capture to the channel. A whole frame goes out at the start,
// on a size change, at least every keyFrameInterval while frames come, for a key-frame request
// (on a still screen the latest frame once more, within one turn), after frames were dropped
// because more than kMaxQueued waited in the channel's queue, after a frame whose encoding failed,
// and, for tiles, when the pacer owes one. Frames are skipped while the pacer holds them back.
//
// Video follows the link: its target rate is a share (kHeadroom) of the pace the pacer measures
// while the channel's queue backs up, and climbs back (kRise per second) while the link has room.
// A viewer that acknowledges video frames shows the delay below the channel, in the transport's
// buffer and the modem's queue: once a frame's round trip exceeds the smallest recent one by
// kCutAbove, the rate falls to kCut of itself (once per round trip: again only for a frame sent
// after the cut), and no frame goes out while the oldest frame in flight has waited kWindow for
// its acknowledgement, skipped rather than queued. The rate climbs again only while the round
// trips stay within kNearBase of the base, and the pacer's pace only lowers it. Without
// acknowledgements, the channel's queue alone steers.
//
// As video blurs at low rates, once no change has gone out for kRestAfter the current frame goes
// once more, sharp; then nothing until the screen changes.
//
// The times are the caller's, so that tests drive the clock. One stream loop owns a scheduler.
class Scheduler {
 public:
  using Clock = Pacer::Clock;

  // Frames are dropped, not encoded, while more than this waits in the channel's queue.
  static constexpr std::uint64_t kMaxQueued = 4 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kRestAfter{300};
  static constexpr double kHeadroom = 0.85;
  static constexpr double kRise = 0.1;
  // Video's target rates: from the start and at most, and at least.
  static constexpr std::uint32_t kMaxKbit = kDefaultVideoKbit;
  static constexpr std::uint32_t kMinKbit = 150;
  // Acknowledged video: the round trip above the base that cuts the rate, by how much, the delay
  // near enough to the base for the rate to climb, and the longest wait for an acknowledgement
  // before frames are held back.
  static constexpr std::chrono::milliseconds kCutAbove{150};
  static constexpr double kCut = 0.7;
  static constexpr std::chrono::milliseconds kNearBase{50};
  static constexpr std::chrono::milliseconds kWindow{250};

  Scheduler(Codec codec, std::chrono::milliseconds keyFrameInterval);

  // Once per turn of the loop, once it has waited for a frame: how much waits in the channel's
  // queue, whether the viewer asked for a whole frame since the last turn.
  void observe(std::uint64_t queued, bool keyRequested, Clock::time_point now);
  // No new frame came: whether the latest frame should go once more (a whole or sharp one is owed).
  bool wantsAgain() { return sentAny_ && !held(now_) && (pending_ || sharpDue(now_)); }
  // For a frame of this size: how to encode it, or nothing when it is held back or dropped.
  std::optional<Turn> next(int width, int height, Clock::time_point now);
  // The frame's messages went into the channel: `bytes` in all (0 when nothing had changed), its
  // number in the video header `frame` (0 for tiles, which carry none).
  void sent(const Turn& turn, std::uint64_t bytes, std::uint32_t frame, Clock::time_point now);
  // The viewer acknowledged video frame `frame` at `at`.
  void acked(std::uint32_t frame, Clock::time_point at) { trips_.acked(frame, at); }
  // Nothing of the frame went out (its encoding failed): the next one goes whole.
  void failed() { pending_ = true; }

 private:
  bool sharpDue(Clock::time_point now) const;
  // The pacer holds frames back, or the viewer's acknowledgements lag too far.
  bool held(Clock::time_point now);
  void followTheLink(Clock::time_point now);

  const bool video_;
  const std::chrono::milliseconds keyFrameInterval_;
  Pacer pacer_;
  std::uint64_t queued_ = 0;  // at the last observation
  Clock::time_point now_{};   // of the last observation
  bool pending_ = true;       // a whole frame is owed
  bool sentAny_ = false;
  Clock::time_point lastKey_{};
  // The size of the last frame handed out to encode; a frame of another size goes whole.
  int width_ = 0;
  int height_ = 0;
  // Video: a change went out (or was held back) since the last sharp frame, the latest at
  // lastChange_.
  bool sharpOwed_ = false;
  Clock::time_point lastChange_{};
  double kbit_ = kMaxKbit;
  // Video: the viewer's acknowledgements.
  RoundTrips trips_;
  std::uint32_t lastSent_ = 0;  // the number of the last frame sent
  std::uint32_t cutAt_ = 0;     // the last frame sent when the rate was cut last
};

}  // namespace tarnu::stream
