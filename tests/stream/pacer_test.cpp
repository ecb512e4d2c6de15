#include "stream/pacer.h"

#include <gtest/gtest.h>

namespace tarnu::stream {
namespace {

using namespace std::chrono_literals;
using Clock = Pacer::Clock;

constexpr std::uint64_t kLink = 1'250'000;  // 10 Mbit/s in bytes per second
constexpr auto kTurn = 33ms;

// A link that drains `rate` bytes per second, fed `frameBytes` every turn unless the pacer holds.
// The first `hidden` bytes waiting are in buffers the channel does not count (the transport's, the
// socket's, the modem's); only what waits beyond them shows as the channel's queue.
struct Uplink {
  Pacer pacer;
  std::uint64_t hidden = 0;
  std::uint64_t rate = kLink;
  Clock::time_point now = Clock::now();
  std::uint64_t backlog = 0;  // everything sent that has not yet crossed the link
  std::uint64_t sent = 0;
  int held = 0;
  int refreshes = 0;  // whole frames sent on a still screen

  std::uint64_t queued() const { return backlog > hidden ? backlog - hidden : 0; }
  // How long a change sent now would wait before it crosses the link.
  std::chrono::milliseconds wait() const {
    return std::chrono::milliseconds(backlog * 1000 / rate);
  }

  void turn(std::uint64_t frameBytes) {
    drainAndObserve();
    if (pacer.hold()) {
      ++held;
      return;
    }
    // Lower qualities give smaller frames, as JPEG does.
    const std::uint64_t bytes = frameBytes * static_cast<std::uint64_t>(pacer.quality()) / 70;
    backlog += bytes;
    sent += bytes;
    pacer.sent(bytes, false);
  }

  // A turn of a still screen as the stream loop takes it: nothing changed, so only a whole frame
  // of `wholeBytes` goes out, and only when the pacer owes one.
  void rest(std::uint64_t wholeBytes) {
    drainAndObserve();
    if (!pacer.refreshDue() || pacer.hold()) return;
    backlog += wholeBytes;
    sent += wholeBytes;
    pacer.sent(wholeBytes, true);
    ++refreshes;
  }

  void drainAndObserve() {
    now += kTurn;
    const auto drained =
        static_cast<std::uint64_t>(rate * std::chrono::duration<double>(kTurn).count());
    backlog = backlog > drained ? backlog - drained : 0;
    pacer.observe(queued(), now);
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
    if (i > 30) worst = std::max(worst, link.wait());
  }
  EXPECT_EQ(link.pacer.quality(), Pacer::kQualities[std::size(Pacer::kQualities) - 1]);
  EXPECT_GT(link.held, 0);
  EXPECT_LT(worst, 1s);
}

// Bytes per second that crossed the link over `turns` turns of frames of `frameBytes`, and the
// average wait of a change.
struct Throughput {
  double bytesPerSecond;
  std::chrono::milliseconds wait;
};
Throughput run(Uplink& link, int turns, std::uint64_t frameBytes) {
  const std::uint64_t before = link.sent;
  std::chrono::milliseconds total{0};
  for (int i = 0; i < turns; ++i) {
    link.turn(frameBytes);
    total += link.wait();
  }
  const double seconds = std::chrono::duration<double>(kTurn * turns).count();
  return {static_cast<double>(link.sent - before) / seconds, total / turns};
}

TEST(Pacer, BuffersTheChannelDoesNotCountEmptyAndTheLinkStaysBusy) {
  Uplink link{.hidden = 450'000};  // a third of a second at 10 Mbit/s
  run(link, 300, 100'000);         // ten seconds of motion: the pace is found
  const auto after = run(link, 600, 100'000);
  // Without the pace those buffers stay full, and every change waits behind them.
  EXPECT_LT(after.wait, 200ms);
  EXPECT_GT(after.bytesPerSecond, 0.8 * kLink);
}

TEST(Pacer, ALinkThatGotFasterIsFoundAgain) {
  Uplink link{.hidden = 450'000};
  run(link, 300, 200'000);
  link.rate = 2 * kLink;
  run(link, 1800, 200'000);  // a minute
  EXPECT_GT(run(link, 300, 200'000).bytesPerSecond, 0.7 * link.rate);
}

TEST(Pacer, AReceiverThatStallsForAMomentSlowsTheStreamOnlyForAMoment) {
  Uplink link{.hidden = 450'000};
  run(link, 300, 100'000);
  link.rate = kLink / 50;  // a second in which next to nothing crosses
  for (int i = 0; i < 30; ++i) link.turn(100'000);
  link.rate = kLink;
  run(link, 300, 100'000);
  EXPECT_GT(run(link, 300, 100'000).bytesPerSecond, 0.5 * kLink);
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

// The whole frame's own backlog is not motion the link cannot carry: were it taken as such, each
// refresh on a slow link would owe the next, or lower the quality of the next small change.
TEST(Pacer, AStillScreenAfterARushGetsExactlyOneWholeFrame) {
  struct Case {
    const char* name;
    std::uint64_t rate;
    std::uint64_t hidden;
    int blinkEvery;  // turns between the cursor's blinks, 0 for none
  };
  for (const auto& c :
       {Case{"10 Mbit/s", kLink, 0, 0}, Case{"10 Mbit/s, hidden buffers", kLink, 450'000, 0},
        Case{"2.5 Mbit/s", kLink / 4, 0, 0},
        Case{"2.5 Mbit/s, hidden buffers", kLink / 4, 200'000, 0},
        Case{"10 Mbit/s, a blinking cursor", kLink, 0, 16},
        Case{"2.5 Mbit/s, a blinking cursor", kLink / 4, 200'000, 16}}) {
    Uplink link{.hidden = c.hidden, .rate = c.rate};
    for (int i = 0; i < 60; ++i) link.turn(350'000);
    for (int i = 1; i <= 300; ++i) {  // ten seconds of a still screen
      if (c.blinkEvery > 0 && i % c.blinkEvery == 0) {
        link.turn(2'000);
      } else {
        link.rest(350'000);
      }
    }
    EXPECT_EQ(link.refreshes, 1) << c.name;
    EXPECT_FALSE(link.pacer.refreshDue()) << c.name;
  }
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
