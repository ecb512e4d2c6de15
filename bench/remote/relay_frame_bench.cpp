// One relay frame of a 1920×1080 screen, as screen_frame makes it: a grab of the display through
// the bridge, scaling to 1600 wide, JPEG at quality 62, Base64 and the sealed reply. Each step is
// timed on its own next to the whole, so the slowest one shows; share_* is its part of the whole.
// The screen is a private Xvfb with a desktop-like picture; without Xvfb the fake bridge serves
// the same picture, which leaves the grab's cost out.
#include <benchmark/benchmark.h>
// After Google Benchmark: Xlib's macros would clash with names there.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "agentcore/capture.h"
#include "core/encoding.h"
#include "core/json.h"
#include "e2e/e2e.h"
#include "platform/linux/linux.h"
#include "support/frame_pump.h"
#include "support/platform_fake/fake_bridge.h"
#include "support/xvfb.h"

namespace tarnu::agentcore {
namespace {

using core::Image;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080;

// Gradient wallpaper with windows and rows of glyph-like strokes: what a desktop gives a JPEG.
Image desktop() {
  Image image = Image::create(kWidth, kHeight);
  for (int j = 0; j < kHeight; ++j) {
    std::uint8_t* p = image.row(j);
    for (int i = 0; i < kWidth; ++i, p += 4) {
      const bool window = i > 200 && i < 1400 && j > 120 && j < 900;
      const bool glyph = window && (j / 3) % 6 < 3 && ((i * 7 + j) / 5) % 3 == 0;
      const auto shade = static_cast<std::uint8_t>(glyph ? 40 : 250);
      p[0] = window ? shade : static_cast<std::uint8_t>(20 + 60 * j / kHeight);
      p[1] = window ? shade : static_cast<std::uint8_t>(60 + 80 * i / kWidth);
      p[2] = window ? shade : static_cast<std::uint8_t>(120 + 100 * (i + j) / (kWidth + kHeight));
      p[3] = 255;
    }
  }
  return image;
}

// Puts the picture on the root window of the server.
void draw(const std::string& display, const Image& image) {
  ::Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return;
  XImage* x =
      XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0, nullptr, kWidth, kHeight, 32, 0);
  x->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(x->bytes_per_line) * kHeight));
  for (int j = 0; j < kHeight; ++j) {
    for (int i = 0; i < kWidth; ++i) {
      const std::uint8_t* p = image.row(j) + i * 4;
      XPutPixel(x, i, j, (static_cast<unsigned long>(p[0]) << 16) | (p[1] << 8) | p[2]);
    }
  }
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  XPutImage(dpy, DefaultRootWindow(dpy), gc, x, 0, 0, 0, 0, kWidth, kHeight);
  XFreeGC(dpy, gc);
  XDestroyImage(x);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

class Fastest {
 public:
  template <class F>
  auto time(F&& step) {
    const auto start = Clock::now();
    auto result = step();
    last_ = std::chrono::duration<double>(Clock::now() - start).count();
    best_ = std::min(best_, last_);
    return result;
  }
  double last() const { return last_; }
  double best() const { return best_; }

 private:
  double last_ = 0;
  double best_ = 1e9;
};

template <class T>
T orDie(core::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "relay frame bench: %s\n", r.error().message.c_str());
    std::abort();
  }
  return std::move(*r);
}

void relayFrame(benchmark::State& state) {
  const Image picture = desktop();
  testing::Xvfb xvfb("1920x1080x24");
  std::shared_ptr<platform::Bridge> bridge;
  std::unique_ptr<testing::FramePump> pump;
  auto fake = std::make_shared<platform::FakeBridge>();
  if (!xvfb.display().empty()) {
    draw(xvfb.display(), picture);
    bridge = platform::newX11Bridge(xvfb.display());
    state.SetLabel("x11 " + xvfb.display());
  } else {
    fake->setDisplays({{.id = 1, .width = kWidth, .height = kHeight}});
    pump = std::make_unique<testing::FramePump>(fake, picture);
    bridge = fake;
    state.SetLabel("fake bridge (no Xvfb)");
  }
  auto hub = std::make_shared<CaptureHub>(Screen{bridge, "/tmp"});
  auto ctx = core::Context::background();
  auto agent = orDie(e2e::NewKeyPair());
  auto console = orDie(e2e::NewKeyPair());
  auto crypto = orDie(
      e2e::Derive(agent, console.Public(), console.Public(), agent.Public(), "123456789", false));

  Fastest capture, scale, jpeg, base64, seal;
  double total = 1e9;
  std::size_t jpegBytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    Image grabbed = capture.time([&] { return orDie(hub->grab(ctx, 0)); });
    Image scaled = scale.time([&] { return toRGBA(grabbed, 1600); });
    auto bytes = jpeg.time([&] { return orDie(encodeJpeg(scaled, 62)); });
    std::string text = base64.time([&] { return core::base64Encode(bytes); });
    auto sealed = seal.time([&] {
      core::Json body;
      body["output"] = std::move(text);
      return orDie(crypto->Seal("screen_frame", body, 1));
    });
    benchmark::DoNotOptimize(sealed);
    const double frame = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(frame);
    total = std::min(total, frame);
    jpegBytes = bytes.size();
  }
  auto part = [&](const char* name, const Fastest& f) {
    state.counters[std::string(name) + "_ms"] = 1e3 * f.best();
    state.counters[std::string("share_") + name] = f.best() / total;
  };
  state.counters["frame_ms"] = 1e3 * total;
  part("capture", capture);
  part("scale", scale);
  part("jpeg", jpeg);
  part("base64", base64);
  part("seal", seal);
  state.counters["jpeg_kB"] = jpegBytes / 1e3;
}

// Long enough to catch runs that no other process on the machine interrupted.
BENCHMARK(relayFrame)->UseManualTime()->MinTime(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnu::agentcore

BENCHMARK_MAIN();
