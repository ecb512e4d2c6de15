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

// Noise compresses badly: its JPEG at quality 70 is far larger than a small limit.
core::Image noise(int w, int h) {
  auto image = core::Image::create(w, h);
  std::uint32_t x = 12345;
  for (int y = 0; y < h; ++y) {
    for (int i = 0; i < w * 4; ++i) {
      x = x * 1664525u + 1013904223u;
      image.row(y)[i] = static_cast<std::uint8_t>(x >> 24);
    }
  }
  return image;
}

TEST(FitTileMessages, OversizedTileIsEncodedAgainSmallerWithTheSameHeader) {
  auto frame = noise(200, 100);
  stream::Encoder encoder(1);
  auto messages = encoder.Encode(frame, true);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 3u);  // two tiles and the end of frame
  const auto before = *messages;
  const std::size_t limit = before[0].size() - 1;  // the first tile does not fit
  ASSERT_TRUE(fitTileMessages(frame, *messages, limit));
  for (const auto& m : *messages) EXPECT_LE(m.size(), limit);
  EXPECT_TRUE(std::equal(before[0].begin(), before[0].begin() + 13, (*messages)[0].begin()));
  EXPECT_LT((*messages)[0].size(), before[0].size());
  // The new picture is a whole JPEG of the tile's size.
  auto decoded = decodeJpeg(std::span((*messages)[0]).subspan(13));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width(), 128);
  EXPECT_EQ(decoded->height(), 100);
  EXPECT_EQ((*messages)[2], before[2]);  // the end of frame is left alone
}

TEST(FitTileMessages, TileThatFitsNowhereIsAnError) {
  auto frame = noise(64, 64);
  stream::Encoder encoder(1);
  auto messages = encoder.Encode(frame, true);
  ASSERT_TRUE(messages);
  EXPECT_FALSE(fitTileMessages(frame, *messages, 100));
}

}  // namespace
}  // namespace tarnu::agentcore
