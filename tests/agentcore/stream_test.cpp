// The direct stream's settings: frame rate and width tables, ICE servers, oversized tiles; a
// stream closed while it answers.
#include <gtest/gtest.h>

#include <future>

#include "agentcore/capture.h"
#include "agentcore/stream.h"
#include "support/fake_peer.h"
#include "support/scoped.h"
#include "version/version.h"

namespace tarnu::agentcore {
namespace {

using testing::FakePeer;
using testing::ScopedEnv;
using namespace std::chrono_literals;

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

// A release, the connection's end or a newer stream closes the stream whenever it comes: the
// step the answer is in fails with the peer, and the answer says why, without a further step.
TEST(DirectStreamAnswer, ACloseDuringAnyStepEndsTheAnswerAsClosed) {
  using Step = FakePeer::Step;
  struct Case {
    const char* name;
    Step step;
  };
  for (auto [name, step] :
       {Case{"remote offer", Step::kSetRemoteOffer}, Case{"create answer", Step::kCreateAnswer},
        Case{"local answer", Step::kSetLocalAnswer},
        Case{"local description", Step::kLocalDescription}}) {
    auto peer = std::make_shared<FakePeer>(std::vector<webrtc::ICEServer>{});
    peer->holdIn(step);
    auto stream = std::make_shared<DirectStream>(StreamHost{}, core::Context::background(), peer,
                                                 DirectStream::Settings{});
    auto answered =
        std::async(std::launch::async, [stream] { return stream->answer("offer", 5s); });
    ASSERT_TRUE(peer->waitEntered(step)) << name;
    stream->close();
    ASSERT_EQ(answered.wait_for(20s), std::future_status::ready) << name;
    auto answer = answered.get();
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().message, "stream closed") << name;
    EXPECT_EQ(peer->entered().back(), step) << name;
  }
}

}  // namespace
}  // namespace tarnu::agentcore
