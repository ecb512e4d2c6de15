// Capture of a 1920×1080 screen per frame on a private Xvfb, against what it cannot beat, in the
// same run. Every measure starts with a change of the whole screen sent to the server:
//  - "change_grab_ms": the change and one bare XShmGetImage of the screen on the same connection,
//    the soonest any capture can have the changed picture ("shm_ms": the bare grab alone);
//  - "capture_ms": the change until the bridge has published the new frame: noticing the damage,
//    the grab, the cursor. "ratio" = capture / change_grab (goal <= 1.2);
//  - "handover_ms": the one copy of the frame into the caller's buffer, swapped to RGBA, and with
//    `maxWidth` 1600 scaled first;
//    "frame_ratio" compares capture plus hand-over with change, bare grab and the same conversion
//    ("floor_ms").
#include <benchmark/benchmark.h>
// After Google Benchmark: Xlib's macros would clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/bridge.h"
#include "platform/linux/linux.h"
#include "platform/linux/pixels.h"
#include "support/xvfb.h"

namespace tarnu::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920, kHeight = 1080;

testing::Xvfb& server() {
  static testing::Xvfb xvfb(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
  if (xvfb.display().empty()) std::abort();
  return xvfb;
}

// The times of one step over all runs; the shortest is the figure that repeats, as other
// processes on the machine only ever add time.
class Times {
 public:
  template <class F>
  void time(F&& step) {
    auto start = Clock::now();
    step();
    samples_.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  double last() const { return samples_.back(); }
  void discardLast() { samples_.pop_back(); }
  double best() const { return *std::min_element(samples_.begin(), samples_.end()); }

 private:
  std::vector<double> samples_;
};

// A client of the server that changes the whole screen and grabs it the bare way.
class Client {
 public:
  Client() : dpy_(XOpenDisplay(server().display().c_str())) {
    if (dpy_ == nullptr) std::abort();
    int screen = DefaultScreen(dpy_);
    image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen), ZPixmap,
                             nullptr, &shm_, kWidth, kHeight);
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * kHeight,
                        IPC_CREAT | 0600);
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(dpy_, &shm_);
    XSync(dpy_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    gc_ = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
  }
  ~Client() {
    XShmDetach(dpy_, &shm_);
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
    shmdt(shm_.shmaddr);
  }

  void change() {
    XSetForeground(dpy_, gc_, color_ = (color_ + 0x010305) & 0xffffff);
    XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc_, 0, 0, kWidth, kHeight);
    XFlush(dpy_);
  }
  unsigned long color() const { return color_; }
  void bareGrab() { XShmGetImage(dpy_, DefaultRootWindow(dpy_), image_, 0, 0, AllPlanes); }
  const std::uint8_t* pixels() const { return reinterpret_cast<std::uint8_t*>(image_->data); }

 private:
  Display* dpy_;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  GC gc_{};
  unsigned long color_ = 0;
};

void capture(benchmark::State& state) {
  const int maxWidth = static_cast<int>(state.range(0));
  Client client;
  auto bridge = newX11Bridge(server().display());
  DisplayID ids[kMaxDisplays];
  if (bridge->trnDisplays(ids, kMaxDisplays) < 1) std::abort();
  if (bridge->trnSCKStart(ids[0], maxWidth, 120) != kCaptureStarted) std::abort();
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(kWidth) * kHeight * 4);
  std::vector<std::uint8_t> copy(frame.size());
  std::int32_t w = 0, h = 0;
  std::int64_t last = bridge->trnSCKFrame(frame.data(), frame.size(), w, h, 0, 5000);

  Times shm, changeGrab, floor, captured, handover;
  std::uint8_t one = 0;
  int late = 0;
  // Catches up with frames that a change may have left behind.
  auto newest = [&] {
    for (std::int64_t r; (r = bridge->trnSCKFrame(&one, 1, w, h, last, 0)) < 0;) last = -r;
  };
  auto pause = [&] {
    // Frames kept apart by more than the rate's interval, so that only the capture is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    newest();
  };
  for (auto _ : state) {
    shm.time([&] { client.bareGrab(); });
    pause();
    changeGrab.time([&] {
      client.change();
      client.bareGrab();
    });
    pause();
    floor.time([&] {
      client.change();
      client.bareGrab();
      bgrxToRgba(client.pixels(), copy.data(), static_cast<std::size_t>(kWidth) * kHeight);
    });
    pause();
    // With a 1-byte buffer the call returns as soon as the frame is there, without copying it.
    std::int64_t n = 0;
    captured.time([&] {
      client.change();
      n = -bridge->trnSCKFrame(&one, 1, w, h, last, 5000);
    });
    handover.time([&] {
      if (bridge->trnSCKFrame(frame.data(), frame.size(), w, h, last, 5000) < n) std::abort();
    });
    last = n;
    state.SetIterationTime(captured.last() + handover.last());
    // On a busy machine a frame of the previous change can come late; it does not count.
    unsigned long c = client.color();
    if (frame[4 * 5] != (c >> 16) || frame[4 * 5 + 1] != ((c >> 8) & 0xff) ||
        frame[4 * 5 + 2] != (c & 0xff)) {
      captured.discardLast();
      handover.discardLast();
      ++late;
    }
  }
  bridge->trnSCKStop();
  state.counters["shm_ms"] = 1e3 * shm.best();
  state.counters["change_grab_ms"] = 1e3 * changeGrab.best();
  state.counters["capture_ms"] = 1e3 * captured.best();
  state.counters["ratio"] = captured.best() / changeGrab.best();
  state.counters["handover_ms"] = 1e3 * handover.best();
  state.counters["floor_ms"] = 1e3 * floor.best();
  state.counters["frame_ratio"] = (captured.best() + handover.best()) / floor.best();
  state.counters["width"] = w;
  state.counters["late"] = late;
}

BENCHMARK(capture)->Arg(0)->Arg(1600)->UseManualTime()->MinTime(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnu::platform

BENCHMARK_MAIN();
