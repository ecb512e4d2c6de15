#include "stream/scheduler.h"

#include <gtest/gtest.h>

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
// frame encoded whole or not, at a quality.
struct Outcome {
  bool again = false;
  bool sent = false;
  bool key = false;
  int quality = 0;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "again " << o.again << ", sent " << o.sent << ", key " << o.key << ", quality "
      << o.quality;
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
    scheduler.sent(*turn, step.bytes, now);
    out.sent = true;
    out.key = turn->key;
    out.quality = turn->quality;
  }
  return out;
}

Outcome delta() { return {.sent = true, .key = false, .quality = kJpegQuality}; }
Outcome whole() { return {.sent = true, .key = true, .quality = kJpegQuality}; }
Outcome againWhole() { return {.again = true, .sent = true, .key = true, .quality = kJpegQuality}; }

TEST(Scheduler, WhatTheLastTurnOfEachStoryComesTo) {
  const Step frame{};
  const Step still{.kind = Step::kStill};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Outcome want;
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
      {"within the key-frame interval, changes only", {frame, Step{.after = kKeyInterval}}, delta()},
      {"beyond it, a whole frame", {frame, Step{.after = kKeyInterval + 1ms}}, whole()},
      {"the interval runs from the last whole frame",
       {frame, Step{.after = kKeyInterval - 1s}, Step{.request = true}, Step{.after = 2s}},
       delta()},
      {"beyond the queue limit a frame is dropped", fastLink(Step{.queued = kOver}), Outcome{}},
      {"after a drop the next frame goes whole",
       fastLink(Step{.queued = kOver}, Step{.queued = 0, .after = 1s}),
       whole()},
      {"after a drop a still screen repeats the latest frame whole",
       fastLink(Step{.queued = kOver}, Step{.kind = Step::kStill, .queued = 0, .after = 1s}),
       againWhole()},
      {"without a drop nothing is owed",
       fastLink(Step{.queued = 0, .after = 1s}, Step{.kind = Step::kStill}),
       Outcome{}},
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
  };
  for (const auto& c : cases) {
    Scheduler scheduler(kKeyInterval);
    auto now = Clock::now();
    EXPECT_EQ(play(scheduler, now, c.steps), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarnu::stream
