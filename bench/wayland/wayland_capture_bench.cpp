// Capture of a changed 1920×1080 frame on the private Wayland desktop, against PipeWire handing
// a changed frame to a bare pipeline, in the same run. Each measure starts with a pointer motion
// through a portal session of the benchmark's own (the pointer is drawn into the frames, so each
// motion changes the frame). The bare pipeline runs first and alone, then the bridge alone: a
// stream started later gets its frames sooner when two run, which would skew either way.
//  - "pipewire_ms": the motion until a bare pipewiresrc → appsink pipeline has the new frame, the
//    soonest any capture can have it;
//  - "capture_ms": the motion until the bridge has published its new frame; "ratio" =
//    capture / pipewire (goal <= 1.2);
//  - "handover_ms": the one copy of the frame into the caller's buffer, swapped to RGBA;
//    "frame_ratio" = (capture + handover) / pipewire.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bridge.h"
#include "platform/linux/linux.h"
#include "platform/linux/wayland_portal.h"
#include "support/wayland_rig.h"

namespace tarnu::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920, kHeight = 1080;
constexpr auto kDialog = std::chrono::minutes(2);
constexpr int kFps = 120;
constexpr int kFrameTimeoutMs = 5000;

testing::WaylandRig& rig() {
  static testing::WaylandRig r({"--size", std::to_string(kWidth) + "x" + std::to_string(kHeight)});
  return r;
}

// The times of one step over all runs; the shortest is the figure that repeats, as other
// processes on the machine only ever add time.
class Times {
 public:
  void add(Clock::duration d) { samples_.push_back(std::chrono::duration<double>(d).count()); }
  double last() const { return samples_.back(); }
  double best() const { return *std::min_element(samples_.begin(), samples_.end()); }

 private:
  std::vector<double> samples_;
};

// The bare way to the frames: pipewiresrc into an appsink that keeps only the newest.
class BarePipeline {
 public:
  explicit BarePipeline(const wayland::PortalSession& session) {
    gst_init(nullptr, nullptr);
    const auto& s = session.streams().front();
    std::string text = "pipewiresrc fd=" + std::to_string(session.pipewireFd()) +
                       " path=" + std::to_string(s.node) +
                       " ! video/x-raw,format=BGRx ! appsink name=sink max-buffers=1 drop=true "
                       "sync=false";
    pipeline_ = gst_parse_launch(text.c_str(), nullptr);
    if (pipeline_ == nullptr) std::abort();
    sink_ = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline_), "sink"));
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~BarePipeline() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(sink_);
    gst_object_unref(pipeline_);
  }
  BarePipeline(const BarePipeline&) = delete;
  BarePipeline& operator=(const BarePipeline&) = delete;

  // Waits for the next frame; false when none came in time.
  bool next(std::chrono::milliseconds timeout) {
    GstSample* sample = gst_app_sink_try_pull_sample(
        sink_, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
    if (sample == nullptr) return false;
    gst_sample_unref(sample);
    return true;
  }
  // Drops what is waiting.
  void drain() {
    while (next(std::chrono::milliseconds(0))) {
    }
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstAppSink* sink_ = nullptr;
};

// Frames kept apart by more than the rate's interval, so that only the hand-over of one new frame
// is timed.
constexpr auto kApart = std::chrono::milliseconds(50);
constexpr int kBaselineRuns = 30;

// The motion until a bare pipeline has the new frame, over kBaselineRuns motions.
Times bareHandOver(wayland::PortalSession& mover, const std::function<void()>& move) {
  BarePipeline bare(mover);
  if (!bare.next(std::chrono::seconds(5))) std::abort();
  Times times;
  for (int i = 0; i < kBaselineRuns; ++i) {
    std::this_thread::sleep_for(kApart);
    bare.drain();
    const auto start = Clock::now();
    move();
    if (!bare.next(std::chrono::milliseconds(kFrameTimeoutMs))) std::abort();
    times.add(Clock::now() - start);
  }
  return times;
}

void capture(benchmark::State& state) {
  if (!rig().error().empty()) {
    state.SkipWithError(rig().error().c_str());
    return;
  }
  wayland::PortalSession mover;
  if (mover.open(kDialog) != wayland::PortalOutcome::kGranted) std::abort();
  const auto node = mover.streams().front().node;
  int step = 0;
  auto move = [&] {
    ++step;
    mover.motion(node, 200 + (step % 2) * 40, 200);
  };
  // One consumer of the monitor at a time: the compositor serves its streams one after another.
  const Times pipewire = bareHandOver(mover, move);

  auto bridge = newWaylandBridge();
  if (bridge->trnSCKStart(0, 0, kFps) != kCaptureStarted) std::abort();
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(kWidth) * kHeight * 4);
  std::int32_t w = 0, h = 0;
  std::uint8_t one = 0;
  std::int64_t last = bridge->trnSCKFrame(frame.data(), frame.size(), w, h, 0, kFrameTimeoutMs);
  Times captured, handover;
  for (auto _ : state) {
    std::this_thread::sleep_for(kApart);
    for (std::int64_t r; (r = bridge->trnSCKFrame(&one, 1, w, h, last, 0)) < 0;) last = -r;
    auto start = Clock::now();
    move();
    // With a 1-byte buffer the call returns as soon as the frame is there, without copying it.
    const std::int64_t n = -bridge->trnSCKFrame(&one, 1, w, h, last, kFrameTimeoutMs);
    captured.add(Clock::now() - start);
    start = Clock::now();
    if (n <= last ||
        bridge->trnSCKFrame(frame.data(), frame.size(), w, h, last, kFrameTimeoutMs) < n) {
      std::abort();
    }
    handover.add(Clock::now() - start);
    last = n;
    state.SetIterationTime(captured.last() + handover.last());
  }
  bridge->trnSCKStop();
  state.counters["pipewire_ms"] = 1e3 * pipewire.best();
  state.counters["capture_ms"] = 1e3 * captured.best();
  state.counters["ratio"] = captured.best() / pipewire.best();
  state.counters["handover_ms"] = 1e3 * handover.best();
  state.counters["frame_ratio"] = (captured.best() + handover.best()) / pipewire.best();
  state.counters["width"] = w;
}
BENCHMARK(capture)->UseManualTime()->MinTime(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnu::platform

BENCHMARK_MAIN();
