#include "stream/pacer.h"

#include <iterator>

namespace tarnu::stream {

namespace {
// Before a rate is known, a queue above this counts as backed up.
constexpr std::uint64_t kUnmeasuredLimit = 512 * 1024;
// Drain samples over shorter spans say more about timer jitter than about the link.
constexpr auto kMinSpan = std::chrono::milliseconds(10);
// Weight of a new sample in the drain rate.
constexpr double kRateWeight = 0.3;
}  // namespace

void Pacer::observe(std::uint64_t queued, Clock::time_point now) {
  const auto span = now - at_;
  // Only a queue that never ran dry measures the link: an empty one may have waited for us.
  if (at_ != Clock::time_point{} && queued > 0 && span >= kMinSpan) {
    const std::uint64_t before = queued_ + sentSince_;
    const double drained = before > queued ? static_cast<double>(before - queued) : 0.0;
    const double sample = drained / std::chrono::duration<double>(span).count();
    bytesPerSecond_ =
        bytesPerSecond_ == 0 ? sample : (1 - kRateWeight) * bytesPerSecond_ + kRateWeight * sample;
  }
  queued_ = queued;
  sentSince_ = 0;
  at_ = now;

  const auto d = delay();
  if (d > kHoldAbove) owed_ = true;
  if (d > kLowerAbove && step_ + 1 < std::size(kQualities)) {
    ++step_;
  } else if (d < kRaiseBelow && step_ > 0) {
    --step_;
  }
}

void Pacer::sent(std::uint64_t bytes, bool key) {
  sentSince_ += bytes;
  if (step_ > 0) {
    owed_ = true;
  } else if (key) {
    owed_ = false;
  }
}

std::chrono::milliseconds Pacer::delay() const {
  if (queued_ == 0) return std::chrono::milliseconds(0);
  if (bytesPerSecond_ <= 0) {
    return queued_ > kUnmeasuredLimit ? kHoldAbove + std::chrono::milliseconds(1)
                                      : std::chrono::milliseconds(0);
  }
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(1e3 * static_cast<double>(queued_) / bytesPerSecond_));
}

}  // namespace tarnu::stream
