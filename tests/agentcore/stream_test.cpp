// The direct stream's settings: frame rate and width tables, ICE servers, oversized tiles.
#include <gtest/gtest.h>

#include "agentcore/capture.h"
#include "agentcore/stream.h"
#include "support/scoped.h"
#include "version/version.h"

namespace tarnu::agentcore {
namespace {

using testing::ScopedEnv;

TEST(StreamSettings, FrameRateTable) {
  struct Case {
    const char* in;
    int want;
  };
  for (auto c : {Case{"0", 30}, Case{"61", 30}, Case{"-1", 30}, Case{"abc", 30}, Case{"", 30},
                 Case{"60", 60}, Case{"1", 1}, Case{"25", 25}}) {
    EXPECT_EQ(streamFps(c.in), c.want) << c.in;
  }
}

TEST(StreamSettings, MaxWidthTable) {
  struct Case {
    const char* in;
    int want;
  };
  for (auto c : {Case{"0", 1600}, Case{"", 1600}, Case{"-5", 1600}, Case{"abc", 1600},
                 Case{"4000", 4000}, Case{"1", 1}, Case{"1601", 1601}}) {
    EXPECT_EQ(streamMaxWidth(c.in), c.want) << c.in;
  }
}

TEST(ICEServers, TarnuStunIsSplitAtEveryCommaWithNothingTrimmed) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  for (const auto& c : {
           Case{"stun:a.example:3478,stun:b.example:19302",
                {"stun:a.example:3478", "stun:b.example:19302"}},
           Case{"stun:a:1,stun:b:2,", {"stun:a:1", "stun:b:2", ""}},
           Case{"stun:a:1", {"stun:a:1"}},
           Case{" stun:a:1 ,,turn:t:3", {" stun:a:1 ", "", "turn:t:3"}},
       }) {
    ScopedEnv env("TARNU_STUN", c.value);
    auto servers = ICEServers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].urls, c.want) << c.value;
  }
}

TEST(ICEServers, WithoutTarnuStunTheTwoBuiltInServers) {
  for (bool set : {true, false}) {
    ScopedEnv env("TARNU_STUN");
    if (set) {
      env.set("");
    } else {
      ::unsetenv("TARNU_STUN");
    }
    auto servers = ICEServers();
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(servers[0].urls.size(), 2u);
    EXPECT_EQ(servers[0].urls[0] + "," + servers[0].urls[1], version::kDefaultStunServers);
    EXPECT_TRUE(servers[0].urls[0].starts_with("stun:"));
  }
}

TEST(KeyframeRequests, HoldsExactlyOnePendingRequest) {
  KeyframeRequests q;
  EXPECT_FALSE(q.take());
  q.offer();
  q.offer();
  EXPECT_TRUE(q.take());
  EXPECT_FALSE(q.take());
}

}  // namespace
}  // namespace tarnu::agentcore
