#pragma once

#include <chrono>
#include <cstddef>

namespace tarnu::agentcore {

// Committed claims whose key the agent showed but that brought no matching reveal (a wrong key,
// none in time, a second one, the connection gone). A relay that holds a supporter's claim could
// otherwise claim again and again with keys of its own until the code the agent shows matches
// the supporter's, withdrawing each claim that does not. After a few such claims, new ones are
// refused for a pause that doubles with each further one, and only one claim at a time may wait
// for its reveal; a day without one starts the count over.
class FailedClaims {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    int free = 3;                                  // failed claims without a pause
    std::chrono::milliseconds firstPause{30'000};  // after the first one beyond them
    std::chrono::milliseconds longestPause{3'600'000};
    std::chrono::milliseconds forgetAfter{86'400'000};  // without a failed claim
  };

  explicit FailedClaims(Limits limits) : limits_(limits) {}

  // Whether a committed claim may show its key at `now` while `waiting` others wait for their
  // reveals.
  bool admits(Clock::time_point now, std::size_t waiting);
  // A claim got no matching reveal at `now`; the pause this starts, zero when none.
  std::chrono::milliseconds failed(Clock::time_point now);

 private:
  void forgetOld(Clock::time_point now);

  Limits limits_;
  int failures_ = 0;
  Clock::time_point last_{};  // of the last failed claim
  Clock::time_point pausedUntil_{};
};

}  // namespace tarnu::agentcore
