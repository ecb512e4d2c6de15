#include "agentcore/failed_claims.h"

#include <algorithm>

namespace tarnu::agentcore {

void FailedClaims::forgetOld(Clock::time_point now) {
  if (failures_ > 0 && now - last_ >= limits_.forgetAfter) failures_ = 0;
}

bool FailedClaims::admits(Clock::time_point now, std::size_t waiting) {
  forgetOld(now);
  if (failures_ == 0) return true;
  if (now < pausedUntil_) return false;
  // Within the free ones a claim whose reveal was lost does not hold up the next; beyond them
  // each try waits for the outcome of the one before, so that none slips past its pause.
  return static_cast<std::size_t>(failures_) + waiting < static_cast<std::size_t>(limits_.free) ||
         waiting == 0;
}

std::chrono::milliseconds FailedClaims::failed(Clock::time_point now) {
  forgetOld(now);
  ++failures_;
  last_ = now;
  const int beyond = failures_ - limits_.free;
  if (beyond <= 0) return std::chrono::milliseconds::zero();
  auto pause = limits_.firstPause;
  for (int i = 1; i < beyond && pause < limits_.longestPause; ++i) pause *= 2;
  pause = std::min(pause, limits_.longestPause);
  pausedUntil_ = std::max(pausedUntil_, now + pause);
  return pause;
}

}  // namespace tarnu::agentcore
