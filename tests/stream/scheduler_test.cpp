#include "stream/scheduler.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace tarnu::stream {
namespace {

using namespace std::chrono_literals;
using Clock = Scheduler::Clock;

constexpr auto kKeyInterval = 10s;
constexpr auto kTurn = 33ms;
constexpr std::uint64_t kFrameBytes = 20'000;

// One turn of a stream loop, as the loop takes it: the channel's queue, a key-frame request, a new
// frame of a size or none (a still screen), and whether its encoding fails.
struct Step {
  enum Kind { kFrame, kStill, kFailedFrame } kind = kFrame;
  int width = 300;
  int height = 200;
  std::uint64_t queued = 0;
  bool request = false;
  std::chrono::milliseconds after = kTurn;  // since the turn before
  std::uint64_t bytes = kFrameBytes;        // what its messages come to
};

constexpr std::uint64_t kOver = Scheduler::kMaxQueued + 1;

// A link the pacer has measured as so fast that even the queue limit drains before it would hold
// a frame back, followed by `then`.
template <class... Then>
std::vector<Step> fastLink(Then... then) {
  constexpr std::uint64_t kBig = 4 << 20;
  std::vector<Step> steps = {Step{.bytes = kBig}, Step{.queued = 100'000, .bytes = kBig},
                             Step{.queued = 100'000, .after = 100ms, .bytes = kBig}};
  (steps.push_back(then), ...);
  return steps;
}

// What the last turn came to: the latest frame asked for again, a frame held back or dropped, or a
// frame encoded whole or not, at a quality; for video, sharp or not, and owed even unchanged.
struct Outcome {
  bool again = false;
  bool sent = false;
  bool key = false;
  int quality = 0;
  bool sharp = false;
  bool owed = false;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "again " << o.again << ", sent " << o.sent << ", key " << o.key << ", quality "
      << o.quality << ", sharp " << o.sharp << ", owed " << o.owed;
}

Outcome play(Scheduler& scheduler, Clock::time_point& now, const std::vector<Step>& steps) {
  Outcome out;
  for (const Step& step : steps) {
    now += step.after;
    out = Outcome{};
    scheduler.observe(step.queued, step.request, now);
    if (step.kind == Step::kStill) {
      out.again = scheduler.wantsAgain();
      if (!out.again) continue;  // nothing to do this turn
    }
    auto turn = scheduler.next(step.width, step.height, now);
    if (!turn) continue;
    if (step.kind == Step::kFailedFrame) {
      scheduler.failed();
      continue;
    }
    scheduler.sent(*turn, step.bytes, 0, now);
    out.sent = true;
    out.key = turn->key;
    out.quality = turn->quality;
    out.sharp = turn->sharp;
    out.owed = turn->owed;
  }
  return out;
}

Outcome delta() { return {.sent = true, .key = false, .quality = kJpegQuality}; }
Outcome whole() { return {.sent = true, .key = true, .quality = kJpegQuality}; }
Outcome againWhole() { return {.again = true, .sent = true, .key = true, .quality = kJpegQuality}; }
// Video: a whole frame owed, a delta frame, the picture at rest.
Outcome owedKey() { return {.sent = true, .key = true, .quality = kJpegQuality, .owed = true}; }
Outcome againOwedKey() {
  return {.again = true, .sent = true, .key = true, .quality = kJpegQuality, .owed = true};
}
Outcome againSharp() {
  return {.again = true, .sent = true, .quality = kJpegQuality, .sharp = true, .owed = true};
}

TEST(Scheduler, WhatTheLastTurnOfEachStoryComesTo) {
  const Step frame{};
  const Step still{.kind = Step::kStill};
  const Step rest{.kind = Step::kStill, .after = Scheduler::kRestAfter};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Outcome want;
    Codec codec = Codec::kTiles;
  };
  // Backed up before any rate is known (the pacer holds), then drained.
  const Step backedUp{.queued = 1 << 20};
  const Step drained{.queued = 0, .after = 1s};
  const std::vector<Case> cases = {
      {"the first frame goes whole", {frame}, whole()},
      {"the next one only with what changed", {frame, frame}, delta()},
      {"a still screen before anything went out asks for nothing", {still}, Outcome{}},
      {"a still screen asks for nothing", {frame, still}, Outcome{}},
      {"a size change goes whole", {frame, Step{.width = 400}}, whole()},
      {"a frame of the old size after it goes whole too",
       {frame, Step{.width = 400}, frame},
       whole()},
      {"a key-frame request with a new frame", {frame, Step{.request = true}}, whole()},
      {"a key-frame request on a still screen repeats the latest frame whole",
       {frame, Step{.kind = Step::kStill, .request = true}},
       againWhole()},
      {"a request is answered once", {frame, Step{.request = true}, frame}, delta()},
      {"a request before the first frame is that frame",
       {Step{.kind = Step::kStill, .request = true}, frame},
       whole()},
      {"within the key-frame interval, changes only",
       {frame, Step{.after = kKeyInterval}},
       delta()},
      {"beyond it, a whole frame", {frame, Step{.after = kKeyInterval + 1ms}}, whole()},
      {"the interval runs from the last whole frame",
       {frame, Step{.after = kKeyInterval - 1s}, Step{.request = true}, Step{.after = 2s}},
       delta()},
      {"beyond the queue limit a frame is dropped", fastLink(Step{.queued = kOver}), Outcome{}},
      {"after a drop the next frame goes whole",
       fastLink(Step{.queued = kOver}, Step{.queued = 0, .after = 1s}), whole()},
      {"after a drop a still screen repeats the latest frame whole",
       fastLink(Step{.queued = kOver}, Step{.kind = Step::kStill, .queued = 0, .after = 1s}),
       againWhole()},
      {"without a drop nothing is owed",
       fastLink(Step{.queued = 0, .after = 1s}, Step{.kind = Step::kStill}), Outcome{}},
      {"a frame whose encoding failed makes the next whole",
       {frame, Step{.kind = Step::kFailedFrame}, frame},
       whole()},
      {"the pacer holds frames while the queue is long", {frame, frame, backedUp}, Outcome{}},
      {"the backlog of a whole frame alone owes nothing",
       {frame, backedUp, Step{.kind = Step::kStill, .queued = 0, .after = 1s}},
       Outcome{}},
      {"a frame held back is owed as a whole frame once the queue drained",
       {frame, frame, backedUp, Step{.kind = Step::kStill, .queued = 0, .after = 1s}},
       againWhole()},
      {"the pacer's refresh goes out once", {frame, frame, backedUp, drained, frame}, delta()},
      {"tiles at rest: nothing more", {frame, frame, rest}, Outcome{}},

      {"video: the first frame goes whole, owed", {frame}, owedKey(), Codec::kVp9},
      {"video: then what changed", {frame, frame}, delta(), Codec::kVp9},
      {"video: a size change goes whole", {frame, Step{.width = 400}}, whole(), Codec::kVp9},
      {"video: a key-frame request on a still screen",
       {frame, Step{.kind = Step::kStill, .request = true}},
       againOwedKey(),
       Codec::kVp8},
      {"video: the key-frame interval waits for a change: a whole frame not owed",
       {frame, Step{.after = kKeyInterval - 100ms}, Step{.after = 200ms}},
       whole(),
       Codec::kVp9},
      {"video: after a drop a whole frame is owed",
       fastLink(Step{.queued = kOver}, Step{.queued = 0, .after = 100ms}), owedKey(), Codec::kVp9},
      {"video: a screen that just stopped waits",
       {frame, frame, Step{.kind = Step::kStill, .after = Scheduler::kRestAfter - 1ms}},
       Outcome{},
       Codec::kVp9},
      {"video: at rest the current frame goes once more, sharp",
       {frame, frame, rest},
       againSharp(),
       Codec::kVp9},
      {"video: then nothing", {frame, frame, rest, still, rest, rest}, Outcome{}, Codec::kVp9},
      {"video: the next change owes the next sharp frame",
       {frame, frame, rest, frame, rest},
       againSharp(),
       Codec::kVp9},
      {"video: a frame that changed nothing owes none",
       {frame, rest, Step{.bytes = 0}, rest},
       Outcome{},
       Codec::kVp9},
      {"video: a frame that comes at rest goes sharp",
       {frame, Step{.after = Scheduler::kRestAfter}},
       {.sent = true, .quality = kJpegQuality, .sharp = true, .owed = true},
       Codec::kVp9},
      {"video: frames held back owe the picture at rest, not a whole frame",
       {frame, frame, backedUp, Step{.kind = Step::kStill, .queued = 0, .after = 1s}},
       againSharp(),
       Codec::kVp9},
      {"video: no sharp frame while the pacer holds",
       {frame, frame, Step{.kind = Step::kStill, .queued = 1 << 20, .after = 1s}},
       Outcome{},
       Codec::kVp9},
  };
  for (const auto& c : cases) {
    Scheduler scheduler(c.codec, kKeyInterval);
    auto now = Clock::now();
    EXPECT_EQ(play(scheduler, now, c.steps), c.want) << c.name;
  }
}

// A video stream in motion through a link that drains `rate` bytes a second, the encoder meeting
// the target rate it is given at 30 frames a second.
struct VideoLink {
  Scheduler scheduler{Codec::kVp9, kKeyInterval};
  Clock::time_point now = Clock::now();
  std::uint64_t rate = 0;
  double backlog = 0;
  std::uint32_t lowest = Scheduler::kMaxKbit;
  std::uint32_t highest = 0;
  std::chrono::milliseconds worstWait{0};

  void run(std::chrono::seconds span) {
    lowest = Scheduler::kMaxKbit;
    highest = 0;
    worstWait = {};
    for (auto t = 0ms; t < span; t += kTurn) {
      now += kTurn;
      backlog = std::max(0.0, backlog - static_cast<double>(rate) * 0.033);
      scheduler.observe(static_cast<std::uint64_t>(backlog), false, now);
      auto turn = scheduler.next(1920, 1080, now);
      if (!turn) continue;
      const auto bytes = static_cast<std::uint64_t>(turn->kbit * 1000 / 8 / 30);
      backlog += static_cast<double>(bytes);
      scheduler.sent(*turn, bytes, 0, now);
      lowest = std::min(lowest, turn->kbit);
      highest = std::max(highest, turn->kbit);
      worstWait = std::max(worstWait, std::chrono::milliseconds(static_cast<std::int64_t>(
                                          1000 * backlog / static_cast<double>(rate))));
    }
  }
};

TEST(Scheduler, VideoRateFollowsTheLinkWithHeadroomAndClimbsBackOnceItHasRoom) {
  VideoLink link{.rate = 250'000};  // 2 Mbit/s
  link.run(20s);
  link.run(20s);  // settled
  EXPECT_LT(link.highest, 2500u);
  EXPECT_GT(link.lowest, 700u);
  EXPECT_LT(link.worstWait, 500ms);
  // Beyond the pace found, the rate climbs as the pacer finds room: within a minute and a half.
  link.rate = 2'500'000;  // 20 Mbit/s
  link.run(90s);
  link.run(5s);
  EXPECT_EQ(link.lowest, Scheduler::kMaxKbit);
  EXPECT_LT(link.worstWait, 100ms);
}

// A video stream whose bytes vanish from the channel's queue at once, as into the transport's
// buffer and a modem's queue, which drain `rate` bytes a second; the viewer acknowledges each frame
// `base` after its last byte arrived, when it acknowledges at all.
struct HiddenQueueLink {
  Scheduler scheduler{Codec::kVp9, kKeyInterval};
  Clock::time_point now = Clock::now();
  double rate = 0;
  bool acks = true;
  std::chrono::milliseconds base{20};
  Clock::time_point linkFree = now;
  std::deque<std::pair<std::uint32_t, Clock::time_point>> coming;  // acknowledgements
  std::uint32_t frame = 0;
  std::uint32_t lowest = 0;
  std::uint32_t highest = 0;
  std::chrono::milliseconds worstTrip{0};
  int sent = 0;

  void run(std::chrono::seconds span) {
    lowest = Scheduler::kMaxKbit;
    highest = 0;
    worstTrip = {};
    sent = 0;
    for (auto t = 0ms; t < span; t += kTurn) {
      now += kTurn;
      while (!coming.empty() && coming.front().second <= now) {
        if (acks) scheduler.acked(coming.front().first, coming.front().second);
        coming.pop_front();
      }
      scheduler.observe(0, false, now);
      auto turn = scheduler.next(1920, 1080, now);
      if (!turn) continue;
      const double bytes = turn->kbit * 1000.0 / 8 / 30;
      scheduler.sent(*turn, static_cast<std::uint64_t>(bytes), ++frame, now);
      ++sent;
      linkFree = std::max(now, linkFree) + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(bytes / rate));
      const auto ackAt = linkFree + base;
      coming.emplace_back(frame, ackAt);
      worstTrip =
          std::max(worstTrip, std::chrono::duration_cast<std::chrono::milliseconds>(ackAt - now));
      lowest = std::min(lowest, turn->kbit);
      highest = std::max(highest, turn->kbit);
    }
  }
};

TEST(Scheduler, AcknowledgedVideoKeepsTheHiddenQueuesShortAndClimbsWhileTripsStayNearTheBase) {
  struct Case {
    const char* name;
    double mbit;
    bool acks;
    // After 30 s settling, over 10 s: the longest trip, the rate's range, the frames sent.
    std::chrono::milliseconds tripBelow;
    std::chrono::milliseconds tripAbove;
    std::uint32_t highestBelow;
    std::uint32_t lowestAbove;
    int sentAbove;
  };
  const std::vector<Case> cases = {
      // Acks arriving late: the rate is cut below the link, frames are skipped, not queued.
      {"4 Mbit/s, acknowledged", 4, true, 400ms, 0ms, 5000, Scheduler::kMinKbit, 150},
      {"10 Mbit/s, acknowledged", 10, true, 250ms, 0ms, Scheduler::kMaxKbit + 1, 2000, 250},
      // Acks on time: the rate climbs to its top.
      {"20 Mbit/s, acknowledged", 20, true, 100ms, 0ms, Scheduler::kMaxKbit + 1,
       Scheduler::kMaxKbit - 1, 290},
      // No acks ever: as before, the channel's empty queue lets the rate climb and the hidden
      // queues grow.
      {"4 Mbit/s, never acknowledged", 4, false, 1h, 1s, Scheduler::kMaxKbit + 1,
       Scheduler::kMaxKbit - 1, 290},
  };
  for (const auto& c : cases) {
    HiddenQueueLink link{.rate = c.mbit * 1e6 / 8, .acks = c.acks};
    link.run(30s);
    link.run(10s);
    EXPECT_LT(link.worstTrip, c.tripBelow) << c.name;
    EXPECT_GT(link.worstTrip, c.tripAbove) << c.name;
    EXPECT_LT(link.highest, c.highestBelow) << c.name;
    EXPECT_GT(link.lowest, c.lowestAbove) << c.name;
    EXPECT_GT(link.sent, c.sentAbove) << c.name;
  }
}

TEST(Scheduler, AcknowledgedVideoClimbsBackOnceTheTripsReturnToTheBase) {
  HiddenQueueLink link{.rate = 4e6 / 8};
  link.run(30s);
  link.run(10s);
  EXPECT_LT(link.highest, 5000u);
  link.rate = 20e6 / 8;
  link.run(60s);
  link.run(5s);
  EXPECT_EQ(link.lowest, Scheduler::kMaxKbit);
}

TEST(Scheduler, FramesWaitWhileTheOldestUnacknowledgedIsOlderThanTheWindowButNotForever) {
  Scheduler scheduler(Codec::kVp9, kKeyInterval);
  auto now = Clock::now();
  std::uint32_t frame = 0;
  const auto turn = [&](bool request = false) {
    now += kTurn;
    scheduler.observe(0, request, now);
    auto t = scheduler.next(1920, 1080, now);
    if (t) scheduler.sent(*t, kFrameBytes, ++frame, now);
    return t;
  };
  ASSERT_TRUE(turn());
  scheduler.acked(frame, now + 10ms);
  // From here on, nothing is acknowledged: frames go until the oldest has waited the window.
  int sent = 0;
  while (sent < 100 && turn()) ++sent;
  EXPECT_EQ(sent, Scheduler::kWindow / kTurn + 1);
  // A key-frame request waits too, and goes once the window allows: the viewer acknowledges.
  EXPECT_FALSE(turn(true));
  const auto held = now;
  scheduler.acked(frame, now);
  auto key = turn();
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->key);
  // A viewer that stops acknowledging holds frames back for no longer than a lost frame's bound.
  for (int i = 0; i < 100 && !turn(); ++i) {
  }
  EXPECT_LE(now - held, RoundTrips::kLostAfter + Scheduler::kWindow + 2 * kTurn);
}

}  // namespace
}  // namespace tarnu::stream
