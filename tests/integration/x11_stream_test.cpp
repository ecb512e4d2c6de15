// The direct stream end to end: an agent with the X11 bridge on a private Xvfb and the real WebRTC
// stack, the console's viewer server, and Debian's Chromium as the viewer, driven through
// tests/browser/viewer_driver.mjs. Runs in a private network namespace with only loopback.
#include <malloc.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "agentcore/capture.h"
#include "agentcore/stream.h"
#include "console/stream_server.h"
#include "core/encoding.h"
#include "host/host.h"
#include "integration/session_fixture.h"
#include "platform/linux/linux.h"
#include "stream/encoder.h"
#include "support/viewer_driver.h"
#include "support/xvfb.h"
#include "webrtc/gst_peer.h"

// After GoogleTest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include "support/x_fill.h"

namespace tarnu::testing {
namespace {

class X11StreamTest : public ClaimFixture {
 protected:
  void SetUp() override {
    ClaimFixture::SetUp();
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    dpy_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(dpy_, nullptr);
    XWarpPointer(dpy_, 0, DefaultRootWindow(dpy_), 0, 0, 0, 0, 1270, 710);
    drawPicture();

    auto e = env();
    bridge_x11_ = platform::newX11Bridge(xvfb_.display());
    e.bridge = bridge_x11_;
    e.newPeer = host::peerFactory();
    e.timings.keyFrameInterval = keyFrameInterval_;
    grantWith(e);
    ASSERT_FALSE(HasFatalFailure());
    auto server = console::StreamServer::start(*anna_, {.display = 0, .fps = 30, .maxw = 1600});
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
  }
  void TearDown() override {
    server_.reset();
    ClaimFixture::TearDown();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  std::unique_ptr<ViewerDriver> viewer(const std::string& query = "",
                                       const std::vector<std::string>& options = {}) {
    auto v = std::make_unique<ViewerDriver>(
        std::string(TARNU_TEST_DATA) + "/../browser/viewer_driver.mjs", server_->url() + query,
        options);
    EXPECT_EQ(v->opened.value("event", ""), "opened") << v->opened.dump();
    return v;
  }

  std::pair<int, int> pointer() { return testing::pointerOf(dpy_); }

  void fill(int x, int y, int w, int h, unsigned long rgb) {
    testing::fillRoot(dpy_, x, y, w, h, rgb);
  }

  // Coloured bands and blocks: every tile holds a few flat areas and edges.
  void drawPicture() {
    const unsigned long colours[] = {0xdc140a, 0x0a14e6, 0x20b040, 0xf0d020, 0x8040c0, 0xe0e0e0};
    for (int i = 0; i < 16; ++i) fill(i * 80, 0, 80, 720, colours[i % 6]);
    for (int j = 0; j < 9; ++j) fill((j * 137) % 1200, j * 80, 60, 40, colours[(j + 3) % 6]);
  }

  // Full-screen noise that compresses badly, different every call.
  void drawNoise(unsigned seed) {
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, 1280, 720, AllPlanes, ZPixmap);
    std::uint32_t x = seed * 2654435761u + 1;
    for (int y = 0; y < 720; ++y) {
      for (int i = 0; i < 1280; ++i) {
        x = x * 1664525u + 1013904223u;
        XPutPixel(img, i, y, x >> 8);
      }
    }
    GC gc = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
    XPutImage(dpy_, DefaultRootWindow(dpy_), gc, img, 0, 0, 0, 0, 1280, 720);
    XFreeGC(dpy_, gc);
    XDestroyImage(img);
    XSync(dpy_, False);
  }

  // How far the canvas is from the screen: the mean and the largest difference per channel,
  // leaving out the pointer's corner.
  struct Difference {
    double mean = 1e9;
    double over40 = 1;  // share of channel values off by more than 40
    double psnr = 0;    // dB
  };
  Difference compare(const core::Json& pixels) {
    Difference d;
    if (pixels.value("width", 0) != 1280 || pixels.value("height", 0) != 720) return d;
    auto rgba = core::base64Decode(pixels.value("rgba", ""));
    if (!rgba || rgba->size() != 1280u * 720 * 4) return d;
    return compare(rgba->data());
  }
  // The same against pixels of the screen's size, rows packed.
  Difference compare(const std::uint8_t* rgba) {
    Difference d;
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, 1280, 720, AllPlanes, ZPixmap);
    double sum = 0, squares = 0;
    long n = 0, over = 0;
    for (int y = 0; y < 720; ++y) {
      for (int x = 0; x < 1280; ++x) {
        if (x > 1200 && y > 640) continue;  // the pointer, drawn into the capture
        unsigned long p = XGetPixel(img, x, y);
        const int screen[3] = {static_cast<int>(p >> 16 & 0xff), static_cast<int>(p >> 8 & 0xff),
                               static_cast<int>(p & 0xff)};
        const std::uint8_t* c = rgba + (static_cast<std::size_t>(y) * 1280 + x) * 4;
        for (int k = 0; k < 3; ++k) {
          int diff = std::abs(screen[k] - c[k]);
          sum += diff;
          squares += diff * diff;
          over += diff > 40;
          ++n;
        }
      }
    }
    XDestroyImage(img);
    d.mean = sum / static_cast<double>(n);
    d.over40 = static_cast<double>(over) / static_cast<double>(n);
    const double mse = squares / static_cast<double>(n);
    d.psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
    return d;
  }

  // The screen as one quality-70 JPEG, as the tiles send it, against the screen.
  Difference tilesDifference() {
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, 1280, 720, AllPlanes, ZPixmap);
    core::Image screen = core::Image::create(1280, 720);
    for (int y = 0; y < 720; ++y) {
      for (int x = 0; x < 1280; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        std::uint8_t* c = screen.row(y) + x * 4;
        c[0] = p >> 16 & 0xff, c[1] = p >> 8 & 0xff, c[2] = p & 0xff, c[3] = 255;
      }
    }
    XDestroyImage(img);
    auto jpeg = agentcore::encodeJpeg(screen, stream::kJpegQuality);
    auto back = jpeg ? agentcore::decodeJpeg(*jpeg) : core::Result<core::Image>{};
    if (!back || back->width() != 1280 || back->stride() != 1280u * 4) return {};
    return compare(back->data());
  }

  static long threads() {
    long n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  }
  // Resident memory once the allocator has given back what it only keeps cached.
  static long residentKiB() {
    malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
  }

  // Resident memory once a stopped stream's threads have let go of their frames: the lowest of a
  // few looks over a second and a half.
  static long settledResidentKiB() {
    long least = residentKiB();
    for (int i = 0; i < 15; ++i) {
      std::this_thread::sleep_for(100ms);
      least = std::min(least, residentKiB());
    }
    return least;
  }

  std::chrono::milliseconds keyFrameInterval_ = 10s;
  ScopedEnv stun_{"TARNU_STUN", "stun:127.0.0.1:3478"};  // nothing to resolve in here
  Xvfb xvfb_{"1280x720x24"};
  Display* dpy_ = nullptr;
  std::shared_ptr<platform::Bridge> bridge_x11_;
  std::unique_ptr<console::StreamServer> server_;
};

TEST_F(X11StreamTest, MouseInTheViewerMovesTheXPointer) {
  auto v = viewer();
  auto s = v->waitFrames(1);
  ASSERT_FALSE(s.value("timeout", false));
  EXPECT_EQ(s.value("channelsOpened", -1), 2);  // "video" and "input"
  v->send("move 0.25 0.75");
  std::pair<int, int> at;
  EXPECT_TRUE(ui_->waitFor([&] {
    at = pointer();
    return std::abs(at.first - 320) <= 2 && std::abs(at.second - 540) <= 2;
  })) << at.first
      << "," << at.second;
  EXPECT_TRUE(ui_->waitForActivity("steuert Maus und Tastatur"));
}

// Anyone on the path (a TURN server too) could answer the agent's handshake with a certificate of
// their own; here the offer names another certificate than the one the browser presents.
TEST_F(X11StreamTest, ViewerWhoseCertificateIsNotTheOffersGetsNoChannelAndSeesWhy) {
  auto v = viewer("", {"--alter-fingerprint"});
  const auto before = pointer();
  for (int i = 0; i < 10; ++i) v->send("move 0.25 0.25");
  // The page learns why once its connection has failed, which takes the browser a while.
  auto s = v->send("failed 120000", 150s);
  EXPECT_FALSE(s.value("timeout", false)) << s.dump();
  EXPECT_EQ(s.value("error", ""), "webrtc: peer certificate does not match the offer");
  EXPECT_EQ(s.value("channelsOpened", -1), 0) << s.dump();
  EXPECT_EQ(s.value("bytes", -1), 0);
  EXPECT_EQ(s.value("received", -1), 0);
  EXPECT_EQ(pointer(), before);
  EXPECT_EQ(server_->answered(), 1);
}

// The process has one capture: a single frame through the relay comes from the running stream's.
TEST_F(X11StreamTest, RelayFrameWhileStreamingIsTheStreamsLatestFrame) {
  auto v = viewer();
  ASSERT_FALSE(v->waitFrames(1).value("timeout", false));
  const auto serial = bridge_x11_->captureSerial();
  ASSERT_NE(serial, 0u);
  auto jpeg = anna_->frame(deadline(), 0, 0);
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  auto picture = agentcore::decodeJpeg(*jpeg);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), 1280);
  EXPECT_EQ(picture->height(), 720);
  const std::uint8_t* band = picture->row(400) + 40 * 4;  // the first band, red
  EXPECT_NEAR(band[0], 0xdc, 16);
  EXPECT_NEAR(band[2], 0x0a, 16);
  EXPECT_EQ(bridge_x11_->captureSerial(), serial);  // the stream runs on
  const int frames = v->send("state").value("frames", 0);
  fill(600, 400, 8, 8, 0x000000);
  auto after = v->waitFrames(frames + 1);
  EXPECT_FALSE(after.value("timeout", false)) << after.dump();
}

// No periodic key frame, and (with ?catchup=0) no key-frame request from the page: after the first
// frame, a key frame can only come from drops. Under load, a periodic key frame or the page's own
// request at start could land on any frame a test looks at. The tests of tiles ask for tiles, as a
// page that decodes no video does.
class X11StreamQuietTest : public X11StreamTest {
 protected:
  X11StreamQuietTest() { keyFrameInterval_ = 120s; }
};

TEST_F(X11StreamQuietTest, ChromiumComposesTheScreenAndGetsChangesAsSmallUpdates) {
  auto v = viewer("?catchup=0&codecs=tiles");
  auto first = v->waitFrames(1);
  ASSERT_FALSE(first.value("timeout", false)) << first.dump();
  EXPECT_EQ(first.value("source", ""), "x11-shm");
  EXPECT_TRUE(first.value("lastKey", false));
  EXPECT_EQ(first.value("lastTiles", 0), 60);  // 10 × 6 tiles of 128 pixels
  EXPECT_EQ(first.value("width", 0), 1280);
  auto d = compare(v->send("pixels"));
  EXPECT_LT(d.mean, 4.0);
  EXPECT_LT(d.over40, 0.01);  // JPEG's chroma at hard colour edges, nothing more

  // Two changes inside one tile: each arrives as that tile alone.
  fill(300, 300, 10, 10, 0x000000);
  auto second = v->waitFrames(2);
  ASSERT_FALSE(second.value("timeout", false)) << second.dump();
  EXPECT_FALSE(second.value("lastKey", true)) << second.dump();
  EXPECT_EQ(second.value("lastTiles", 0), 1);
  fill(310, 310, 10, 10, 0xffffff);
  auto third = v->waitFrames(3);
  ASSERT_FALSE(third.value("timeout", false)) << third.dump();
  EXPECT_FALSE(third.value("lastKey", true)) << third.dump();
  EXPECT_EQ(third.value("lastTiles", 0), 1);
  EXPECT_EQ(third.value("keyRequests", -1), 0);
  d = compare(v->send("pixels"));
  EXPECT_LT(d.mean, 4.0);
  EXPECT_TRUE(ui_->waitForActivity("sieht Ihren Bildschirm"));
}

TEST_F(X11StreamQuietTest, TwoQuickKeyFrameRequestsGiveOneKeyFrame) {
  auto v = viewer("?catchup=0&codecs=tiles");
  ASSERT_FALSE(v->waitFrames(1).value("timeout", false));
  fill(600, 20, 8, 8, 0x000000);
  ASSERT_FALSE(v->waitFrames(2).value("timeout", false));
  fill(600, 200, 8, 8, 0x000000);
  ASSERT_FALSE(v->waitFrames(3).value("timeout", false));
  const int keysBefore = v->send("state").value("keyFrames", 0);
  v->send("keyframe");
  // The screen is still, so the answer is the latest frame, whole, on its own.
  auto key = v->waitFrames(4);
  ASSERT_FALSE(key.value("timeout", false)) << key.dump();
  EXPECT_TRUE(key.value("lastKey", false)) << key.dump();
  for (int i = 0; i < 3; ++i) {
    fill(20 + 140 * i, 20, 8, 8, 0x000000);
    auto change = v->waitFrames(5 + i);
    ASSERT_FALSE(change.value("timeout", false)) << change.dump();
    EXPECT_FALSE(change.value("lastKey", true)) << change.dump();
  }
  auto state = v->send("state");
  EXPECT_EQ(state.value("frames", 0), 7);
  EXPECT_EQ(state.value("keyFrames", 0), keysBefore + 1) << state.dump();
}

TEST_F(X11StreamQuietTest, ViewerThatStopsReadingMakesFramesDropAndGetsTheStillScreenWholeAfter) {
  auto v = viewer("?catchup=0&codecs=tiles");
  ASSERT_FALSE(v->waitFrames(1).value("timeout", false));
  const auto requests = v->send("state").value("keyRequests", -1);
  v->send("freeze");
  for (unsigned i = 0; i < 40; ++i) {
    drawNoise(i);
    std::this_thread::sleep_for(50ms);
  }
  drawPicture();
  std::this_thread::sleep_for(500ms);
  v->send("thaw");
  std::this_thread::sleep_for(3s);  // the queue drains; the screen stands still meanwhile
  // Once the queue has drained, the still screen comes whole, without waiting for a change.
  auto after = v->send("state");
  EXPECT_EQ(after.value("keyRequests", -2), requests);
  EXPECT_TRUE(after.value("lastKey", false)) << after.dump();
  EXPECT_EQ(after.value("lastTiles", 0), 60);
  EXPECT_LT(compare(v->send("pixels")).mean, 4.0);
}

// Chromium asks for VP9 and decodes it: the first frame and every change match the screen, a click
// lands, and once the screen rests the canvas is at least as close to it as quality-70 tiles.
TEST_F(X11StreamQuietTest, ChromiumAsksForVp9ComposesTheScreenClicksLandAndRestIsSharp) {
  // A window that reports the clicks it gets.
  Window target =
      XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 1000, 100, 40, 40, 0, 0, 0x304050);
  XSelectInput(dpy_, target, ButtonPressMask);
  XMapWindow(dpy_, target);
  XSync(dpy_, False);
  auto v = viewer("?catchup=0&codecs=vp9");
  auto first = v->waitFrames(1);
  ASSERT_FALSE(first.value("timeout", false)) << first.dump();
  EXPECT_EQ(first.value("codec", ""), "vp9");
  EXPECT_EQ(first.value("codecs", ""), "vp9");
  EXPECT_TRUE(first.value("lastKey", false));
  EXPECT_EQ(first.value("width", 0), 1280);
  EXPECT_EQ(first.value("dropped", -1), 0);

  fill(300, 300, 40, 40, 0x000000);
  const int before = first.value("frames", 0);
  ASSERT_FALSE(v->waitFrames(before + 1).value("timeout", false));
  // The screen rests: one more frame, sharp, and then nothing.
  auto rest = v->waitFrames(before + 2);
  ASSERT_FALSE(rest.value("timeout", false)) << rest.dump();
  const Difference tiles = tilesDifference();
  Difference shown = compare(v->send("pixels"));
  for (auto end = std::chrono::steady_clock::now() + 10s;
       shown.psnr < tiles.psnr && std::chrono::steady_clock::now() < end;) {
    shown = compare(v->send("pixels"));
  }
  rest = v->send("state");
  EXPECT_EQ(rest.value("keyFrames", 0), 1) << rest.dump();  // the sharp frame is no key frame
  EXPECT_EQ(rest.value("decodeErrors", -1), 0);
  RecordProperty("psnr_video_db", std::to_string(shown.psnr));
  RecordProperty("psnr_tiles_db", std::to_string(tiles.psnr));
  EXPECT_LT(shown.mean, 4.0);
  EXPECT_GE(shown.psnr, tiles.psnr) << "video " << shown.mean << " mean, tiles " << tiles.mean;

  v->send("move " + std::to_string(1020.0 / 1280) + " " + std::to_string(120.0 / 720));
  v->send("click");
  XEvent ev{};
  bool clicked = false;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       !clicked && std::chrono::steady_clock::now() < end;) {
    clicked = XCheckWindowEvent(dpy_, target, ButtonPressMask, &ev);
    if (!clicked) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(clicked);
  XDestroyWindow(dpy_, target);
}

// A viewer killed without closing. While the screen changes, its send queue stops draining; on a
// static screen nothing is sent at all, so only the connection's own liveness checks can tell.
struct VanishCase {
  const char* name;
  bool screenChanges;
};

void PrintTo(const VanishCase& c, std::ostream* os) { *os << c.name; }

class X11StreamVanishTest : public X11StreamTest,
                            public ::testing::WithParamInterface<VanishCase> {};

TEST_P(X11StreamVanishTest, ViewerKilledWithoutClosingEndsTheStreamWithinThirtySeconds) {
  auto v = viewer();
  ASSERT_FALSE(v->waitFrames(1).value("timeout", false));
  ASSERT_NE(bridge_x11_->captureSerial(), 0u);
  const auto start = std::chrono::steady_clock::now();
  v->send("kill");
  bool ended = false;
  for (unsigned i = 0; std::chrono::steady_clock::now() - start < 45s; ++i) {
    if (GetParam().screenChanges && i % 3 == 0) drawNoise(i);
    if (bridge_x11_->captureSerial() == 0) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  RecordProperty(
      "ended_after_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(ended);
  EXPECT_LE(took, 30s);
}

INSTANTIATE_TEST_SUITE_P(Screens, X11StreamVanishTest,
                         ::testing::Values(VanishCase{"Static", false},
                                           VanishCase{"Changing", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing is sent on a static screen; the liveness probes must not take a quiet viewer for gone.
TEST_F(X11StreamTest, LiveViewerOnAStaticScreenKeepsItsStreamLongerThanTheSilenceLimit) {
  auto v = viewer();
  ASSERT_FALSE(v->waitFrames(1).value("timeout", false));
  const auto serial = bridge_x11_->captureSerial();
  ASSERT_NE(serial, 0u);
  const auto quietFor = webrtc::PeerOptions{}.silenceLimit + 5s;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < quietFor &&
         bridge_x11_->captureSerial() == serial)
    std::this_thread::sleep_for(200ms);
  ASSERT_EQ(bridge_x11_->captureSerial(), serial) << "the stream ended";
  fill(40, 600, 8, 8, 0x000000);
  auto after = v->waitFrames(2);
  ASSERT_FALSE(after.value("timeout", false)) << after.dump();
  EXPECT_TRUE(after.value("errors", core::Json::array()).empty()) << after.dump();
}

// GStreamer and glib fill caches of their own during the first streams (the plugin registry, type
// classes, the SCTP stack's pools); after that, resident memory stays flat from stream to stream.
TEST_F(X11StreamTest, TwentyStreamsInARowLeaveNoThreadsOrMemoryBehind) {
  // Frame-sized buffers always get pages of their own and give them back when freed, so that
  // where the allocator happens to place them does not show as growth (a leaked one still does).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  constexpr int kWarmUp = 10, kStreams = 20;
  long threadsAfterWarmUp = 0, memoryAfterWarmUp = 0;
  std::string resident;
  for (int i = 0; i < kStreams; ++i) {
    {
      auto v = viewer();
      auto s = v->waitFrames(1);
      ASSERT_FALSE(s.value("timeout", false)) << "stream " << i << ": " << s.dump();
    }
    EXPECT_EQ(anna_->exec(deadline(), "stream_stop", {}).value_or(console::Console::Reply{}).output,
              "ok");
    ASSERT_TRUE(ui_->waitFor([&] { return bridge_x11_->captureSerial() == 0; }));
    const long kib = settledResidentKiB();
    resident += (resident.empty() ? "" : " ") + std::to_string(kib);
    if (i == kWarmUp - 1) {
      threadsAfterWarmUp = threads();
      memoryAfterWarmUp = kib;
    }
  }
  RecordProperty("resident_kib_after_each_stream", resident);
  EXPECT_LE(threads(), threadsAfterWarmUp + 2);
  // About 50 KiB per stream of small allocations stay behind after the warm-up (glib's and
  // GStreamer's own bookkeeping); a leak of 200 KiB per stream would fail here.
  EXPECT_LE(settledResidentKiB() - memoryAfterWarmUp, 2048) << resident;
}

}  // namespace
}  // namespace tarnu::testing
