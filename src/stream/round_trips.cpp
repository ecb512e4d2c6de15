#include "stream/round_trips.h"

#include <algorithm>

namespace tarnu::stream {

void RoundTrips::sent(std::uint32_t frame, Clock::time_point now) {
  inFlight_.emplace_back(frame, now);
}

void RoundTrips::acked(std::uint32_t frame, Clock::time_point at) {
  std::optional<Clock::time_point> sentAt;
  // Frame numbers only grow (a wrap takes years at 30 a second): what was sent up to this frame is
  // done.
  while (!inFlight_.empty() && inFlight_.front().first <= frame) {
    if (inFlight_.front().first == frame) sentAt = inFlight_.front().second;
    inFlight_.pop_front();
  }
  if (!sentAt || at < *sentAt) return;  // a frame given up as lost, or one we never sent
  lastAcked_ = frame;
  latest_ = at - *sentAt;
  samples_.emplace_back(at, *latest_);
  while (samples_.size() > 1 && at - samples_.front().first > kBaseSpan) samples_.pop_front();
}

std::chrono::milliseconds RoundTrips::delay() const {
  if (!latest_) return std::chrono::milliseconds(0);
  const auto base =
      std::min_element(samples_.begin(), samples_.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      })->second;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*latest_ - base);
}

std::chrono::milliseconds RoundTrips::oldestWait(Clock::time_point now) {
  while (!inFlight_.empty() && now - inFlight_.front().second >= kLostAfter) inFlight_.pop_front();
  if (inFlight_.empty()) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - inFlight_.front().second);
}

}  // namespace tarnu::stream
