#include "stream/pacer.h"

#include <algorithm>
#include <iterator>

namespace tarnu::stream {

namespace {
// Before a rate is known, a queue above this counts as backed up.
constexpr std::uint64_t kUnmeasuredLimit = 512 * 1024;
// The transport takes bytes from the channel in bursts, with pauses of up to 100 ms between them
// while its own buffer is full: a drain rate is measured over at least this long.
constexpr auto kMinSpan = std::chrono::milliseconds(100);
}  // namespace

void Pacer::observe(std::uint64_t queued, Clock::time_point now) {
  const double seconds =
      at_ == Clock::time_point{} ? 0.0 : std::chrono::duration<double>(now - at_).count();
  ahead_ = std::max(0.0, ahead_ - pace_ * seconds);
  // Only a queue that never ran dry measures the link (an empty one may have waited for us): the
  // rate is what drained since the queue last filled from empty.
  if (queued > 0 && queued_ > 0) {
    const std::uint64_t before = queued_ + sentSince_;
    drained_ += before > queued ? static_cast<double>(before - queued) : 0.0;
    // What drained over the whole backlog so far: steadier than turn by turn, and the newest
    // backlog speaks for the link as it is now. One backlog at most halves the rate: a receiver
    // that stalls for a moment says little about the link, and a pace near nothing would take
    // minutes to rise again.
    if (now - backedUpAt_ >= kMinSpan) {
      const double sample = drained_ / std::chrono::duration<double>(now - backedUpAt_).count();
      bytesPerSecond_ = std::max(sample, rateBefore_ / 2);
      pace_ = kShare * bytesPerSecond_;
    }
  } else if (queued > 0) {
    backedUpAt_ = now;
    drained_ = 0;
    rateBefore_ = bytesPerSecond_;
  } else if (ahead_ > 0) {
    // The pace holds us back, not the link: try a little more, back to the rate measured quickly,
    // beyond it slowly, as beyond it the hidden queues fill again.
    pace_ *= 1 + (pace_ < bytesPerSecond_ ? kProbe : kProbeBeyond) * seconds;
  }
  queued_ = queued;
  sentSince_ = 0;
  at_ = now;

  const auto d = delay();
  // A whole frame at full quality waiting alone is what a refresh costs, not motion the link
  // cannot carry: it neither owes another one nor lowers the quality.
  const bool motion = !wholeAlone_;
  if (motion && d > kHoldAbove) owed_ = true;
  if (motion && d > kLowerAbove && step_ + 1 < std::size(kQualities)) {
    ++step_;
  } else if (d < kRaiseBelow && step_ > 0) {
    --step_;
  }
}

void Pacer::sent(std::uint64_t bytes, bool key) {
  sentSince_ += bytes;
  if (pace_ > 0) ahead_ += static_cast<double>(bytes);
  if (bytes > 0) wholeAlone_ = key && step_ == 0;
  if (step_ > 0) {
    owed_ = true;
  } else if (key) {
    owed_ = false;
  }
}

std::chrono::milliseconds Pacer::delay() const {
  const auto ms = [](double seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(1e3 * seconds));
  };
  const auto paced = pace_ > 0 ? ms(ahead_ / pace_) : std::chrono::milliseconds(0);
  if (queued_ == 0) return paced;
  if (bytesPerSecond_ <= 0) {
    return queued_ > kUnmeasuredLimit ? kHoldAbove + std::chrono::milliseconds(1)
                                      : std::chrono::milliseconds(0);
  }
  return std::max(paced, ms(static_cast<double>(queued_) / bytesPerSecond_));
}

}  // namespace tarnu::stream
