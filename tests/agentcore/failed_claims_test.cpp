// The pause of new claims after claims that brought no matching reveal.
#include "agentcore/failed_claims.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnu::agentcore {
namespace {

using namespace std::chrono_literals;
using Clock = FailedClaims::Clock;

constexpr FailedClaims::Limits kLimits{};  // the agent's: 3 free, 30 s doubling up to 1 h, a day
const Clock::time_point kStart = Clock::time_point() + 1000h;

TEST(FailedClaims, ThePauseDoublesBeyondTheFreeOnesUpToItsLimit) {
  FailedClaims claims(kLimits);
  std::vector<std::chrono::milliseconds> pauses;
  for (int i = 0; i < 12; ++i) pauses.push_back(claims.failed(kStart));
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{0s, 0s, 0s, 30s, 60s, 120s, 240s, 480s,
                                                            960s, 1920s, 1h, 1h}));
}

TEST(FailedClaims, ALostRevealDoesNotHoldUpTheNextClaim) {
  FailedClaims claims(kLimits);
  EXPECT_TRUE(claims.admits(kStart, 4)) << "claims at once as long as none failed";
  EXPECT_EQ(claims.failed(kStart), 0ms);
  EXPECT_TRUE(claims.admits(kStart, 0));
  EXPECT_TRUE(claims.admits(kStart, 1));
  EXPECT_FALSE(claims.admits(kStart, 2)) << "the free ones are not spent at once";
}

TEST(FailedClaims, BeyondTheFreeOnesOneClaimAtATimeAfterEachPause) {
  FailedClaims claims(kLimits);
  for (int i = 0; i < 4; ++i) (void)claims.failed(kStart);
  EXPECT_FALSE(claims.admits(kStart, 0));
  EXPECT_FALSE(claims.admits(kStart + 30s - 1ms, 0));
  EXPECT_TRUE(claims.admits(kStart + 30s, 0));
  EXPECT_FALSE(claims.admits(kStart + 30s, 1)) << "the next waits for the outcome of this one";
}

TEST(FailedClaims, ADayWithoutAFailedClaimStartsTheCountOver) {
  FailedClaims claims(kLimits);
  for (int i = 0; i < 5; ++i) (void)claims.failed(kStart);
  EXPECT_FALSE(claims.admits(kStart + 24h - 1ms, 1));
  EXPECT_TRUE(claims.admits(kStart + 24h, 4));
  EXPECT_EQ(claims.failed(kStart + 24h), 0ms);
}

// A relay that claims as often as it is let, five at a time where it may, and withdraws each
// claim at once: in a day it sees at most 100 codes, so that it meets a given six-digit code
// with a chance of at most 100 in a million, 1 in 10,000.
TEST(FailedClaims, ARelayGrindingForADaySeesAtMostAHundredCodes) {
  FailedClaims claims(kLimits);
  constexpr std::size_t kAtOnce = 5;  // Session::kClaimLimit
  int tries = 0;
  for (auto now = kStart; now < kStart + 24h; now += 100ms) {
    std::size_t waiting = 0;
    while (waiting < kAtOnce && claims.admits(now, waiting)) ++waiting;
    tries += static_cast<int>(waiting);
    for (; waiting > 0; --waiting) (void)claims.failed(now);
  }
  EXPECT_LE(tries, 100) << tries;
  EXPECT_EQ(tries, 33) << "as worked out: 5 at once, then one after each pause";
}

}  // namespace
}  // namespace tarnu::agentcore
