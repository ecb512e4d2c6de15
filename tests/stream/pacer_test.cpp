#include "stream/pacer.h"

#include <gtest/gtest.h>

namespace tarnu::stream {
namespace {

using namespace std::chrono_literals;
using Clock = Pacer::Clock;

constexpr std::uint64_t kLink = 1'250'000;  // 10 Mbit/s in bytes per second
constexpr auto kTurn = 33ms;

// A link that drains kLink bytes per second, fed `frameBytes` every turn unless the pacer holds.
struct Uplink {
  Pacer pacer;
  Clock::time_point now = Clock::now();
  std::uint64_t queued = 0;
  int held = 0;

  void turn(std::uint64_t frameBytes) {
    now += kTurn;
    const auto drained =
        static_cast<std::uint64_t>(kLink * std::chrono::duration<double>(kTurn).count());
    queued = queued > drained ? queued - drained : 0;
    pacer.observe(queued, now);
    if (pacer.hold()) {
      ++held;
      return;
    }
    // Lower qualities give smaller frames, as JPEG does.
    const std::uint64_t bytes = frameBytes * static_cast<std::uint64_t>(pacer.quality()) / 70;
    queued += bytes;
    pacer.sent(bytes, false);
  }
};

TEST(Pacer, AHeldFrameOwesAWholeFrameOnceTheQueueHasDrained) {
  Pacer pacer;
  const auto start = Clock::now();
  pacer.observe(300'000, start);
  pacer.sent(100'000, false);
  pacer.observe(350'000, start + 100ms);  // 0.5 MB/s: 700 ms queued
  ASSERT_TRUE(pacer.hold());
  for (int i = 2; i < 40 && !pacer.refreshDue(); ++i) pacer.observe(0, start + i * 100ms);
  EXPECT_TRUE(pacer.refreshDue());
  EXPECT_EQ(pacer.quality(), kJpegQuality);
}

TEST(Pacer, AFastLinkKeepsFullQualityAndNeverHolds) {
  Uplink link;
  for (int i = 0; i < 300; ++i) link.turn(20'000);  // 0.6 MB/s into a 1.25 MB/s link
  EXPECT_EQ(link.pacer.quality(), kJpegQuality);
  EXPECT_EQ(link.held, 0);
  EXPECT_FALSE(link.pacer.refreshDue());
}

TEST(Pacer, ASlowLinkLowersTheQualityAndKeepsTheQueueUnderASecond) {
  Uplink link;
  std::chrono::milliseconds worst{0};
  for (int i = 0; i < 300; ++i) {  // ten seconds of a screen in motion at 350 kB per frame
    link.turn(350'000);
    if (i > 30) worst = std::max(worst, link.pacer.delay());
  }
  EXPECT_EQ(link.pacer.quality(), Pacer::kQualities[std::size(Pacer::kQualities) - 1]);
  EXPECT_GT(link.held, 0);
  EXPECT_LT(worst, 1s);
}

TEST(Pacer, AfterTheRushTheQualityClimbsBackAndAWholeFrameAtFullQualityIsOwedOnce) {
  Uplink link;
  for (int i = 0; i < 60; ++i) link.turn(350'000);
  ASSERT_LT(link.pacer.quality(), kJpegQuality);
  EXPECT_FALSE(link.pacer.refreshDue());  // the queue is still long
  // The screen rests: nothing more is queued, the queue drains.
  for (int i = 0; i < 60 && !link.pacer.refreshDue(); ++i) link.turn(0);
  ASSERT_TRUE(link.pacer.refreshDue());
  EXPECT_EQ(link.pacer.quality(), kJpegQuality);
  link.pacer.sent(350'000, true);
  EXPECT_FALSE(link.pacer.refreshDue());
}

TEST(Pacer, APlainFrameAtFullQualityLeavesTheWholeFrameOwed) {
  Pacer pacer;
  const auto start = Clock::now();
  pacer.observe(4 << 20, start);  // backed up before any rate is known
  EXPECT_TRUE(pacer.hold());
  pacer.observe(3 << 20, start + 1s);  // drains 1 MiB a second: three seconds queued
  EXPECT_LT(pacer.quality(), kJpegQuality);
  pacer.sent(10'000, false);
  for (int i = 2; i < 20; ++i) pacer.observe(0, start + i * 1s);
  ASSERT_EQ(pacer.quality(), kJpegQuality);
  // Its tiles are at full quality; the tiles of the frames before it, elsewhere, are not.
  pacer.sent(10'000, false);
  EXPECT_TRUE(pacer.refreshDue());
}

}  // namespace
}  // namespace tarnu::stream
