// The X11 bridge against a private Xvfb: the test draws known pictures with its own X client,
// captures them through the bridge, and reads back the pointer and the key and button events that
// the bridge posts.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include "support/x_fill.h"

#include <chrono>
#include <thread>

#include "platform/bridge.h"
#include "platform/linux/linux.h"
#include "support/xvfb.h"

namespace tarnu::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280, kHeight = 800;

// The test's own X client: draws on the root window and records events of a window of its own.
class Client {
 public:
  explicit Client(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~Client() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  Display* dpy() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }

  void fill(int x, int y, int w, int h, unsigned long rgb) {
    testing::fillRoot(dpy_, x, y, w, h, rgb);
  }

  // A w × h picture at (x, y) whose pixel (i, j) is pixelAt(i, j).
  void put(int x, int y, int w, int h) {
    auto* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(w) * h * 4));
    XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, 0), 24, ZPixmap, 0, data,
                                 static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) XPutPixel(image, i, j, pixelAt(i, j));
    }
    GC gc = XCreateGC(dpy_, root(), 0, nullptr);
    XPutImage(dpy_, root(), gc, image, 0, 0, x, y, static_cast<unsigned>(w),
              static_cast<unsigned>(h));
    XFreeGC(dpy_, gc);
    XDestroyImage(image);
    XSync(dpy_, False);
  }
  static unsigned long pixelAt(int i, int j) {
    return (static_cast<unsigned long>(i * 4 & 0xff) << 16) | ((j * 4 & 0xff) << 8) | 0x5a;
  }

  void warp(int x, int y) {
    XWarpPointer(dpy_, None, root(), 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }

  // A mapped, focused window at (0,0) of w × h that reports keys and buttons.
  Window window(int w, int h) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask =
        KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    Window win = XCreateWindow(dpy_, root(), 0, 0, static_cast<unsigned>(w),
                               static_cast<unsigned>(h), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(dpy_, win);
    XEvent event;
    do XNextEvent(dpy_, &event);
    while (event.type != MapNotify);
    XSetInputFocus(dpy_, win, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    return win;
  }

  // The next key press or button event within `timeout`, keymap changes handled on the way.
  bool next(XEvent& event, std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      while (XPending(dpy_) > 0) {
        XNextEvent(dpy_, &event);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        if (event.type == KeyPress || event.type == ButtonPress || event.type == ButtonRelease) {
          return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The character a key press types, as the keysym the client's keymap gives it.
  static char32_t typed(XEvent& event) {
    char buf[16];
    KeySym sym = NoSymbol;
    XLookupString(&event.xkey, buf, sizeof buf, &sym, nullptr);
    if ((sym & 0xff000000) == 0x01000000) return static_cast<char32_t>(sym & 0xffffff);
    return static_cast<char32_t>(sym);
  }

 private:
  Display* dpy_;
};

class X11BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb = new testing::Xvfb(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
  }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(xvfb->display().empty()) << "Xvfb did not start";
    client = std::make_unique<Client>(xvfb->display());
    ASSERT_NE(client->dpy(), nullptr);
    bridge = newX11Bridge(xvfb->display());
    client->fill(0, 0, kWidth, kHeight, 0x204060);
    client->warp(kWidth - 1, kHeight - 1);  // keeps the pointer's picture out of the checks
  }

  DisplayID mainID() {
    DisplayID ids[kMaxDisplays];
    EXPECT_EQ(bridge->trnDisplays(ids, kMaxDisplays), 1);
    return ids[0];
  }

  // Takes the next frame newer than `last` into `frame`, growing it as the bridge asks.
  std::int64_t take(std::vector<std::uint8_t>& frame, std::int32_t& w, std::int32_t& h,
                    std::int64_t last, int timeoutMs = 5000) {
    std::int64_t n = bridge->trnSCKFrame(frame.data(), frame.size(), w, h, last, timeoutMs);
    if (n < 0) {
      frame.resize(static_cast<std::size_t>(w) * h * 4);
      n = bridge->trnSCKFrame(frame.data(), frame.size(), w, h, last, timeoutMs);
    }
    return n;
  }

  // Waits until the screen has been still for `quiet`; the number of the newest frame.
  std::int64_t settle(std::vector<std::uint8_t>& frame, std::int32_t& w, std::int32_t& h,
                      std::int64_t last, int quietMs = 400) {
    for (int i = 0; i < 20; ++i) {
      std::int64_t n = take(frame, w, h, last, quietMs);
      if (n == last) return n;
      last = n;
    }
    return last;
  }

  static std::uint32_t rgbaAt(const std::vector<std::uint8_t>& frame, int w, int x, int y) {
    const std::uint8_t* p = frame.data() + (static_cast<std::size_t>(y) * w + x) * 4;
    return (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  }
  static std::uint32_t rgba(unsigned long rgb) {
    return static_cast<std::uint32_t>(rgb << 8) | 0xff;
  }

  static inline testing::Xvfb* xvfb = nullptr;
  std::unique_ptr<Client> client;
  std::shared_ptr<Bridge> bridge;
};

TEST_F(X11BridgeTest, OneMonitorIsTheMainDisplayWithTheScreensBounds) {
  DisplayID id = mainID();
  EXPECT_NE(id, 0u);
  double x = -1, y = -1, w = 0, h = 0;
  bridge->trnBounds(id, x, y, w, h);
  EXPECT_EQ(std::vector<double>({x, y, w, h}), std::vector<double>({0, 0, kWidth, kHeight}));
  bridge->trnDisplay(w, h);
  EXPECT_EQ(w, kWidth);
  EXPECT_EQ(h, kHeight);
  bridge->trnBounds(id + 1, x, y, w, h);
  EXPECT_EQ(std::vector<double>({x, y, w, h}), std::vector<double>({0, 0, 0, 0}));
  EXPECT_EQ(bridge->trnScreenAccess(0), 1);
  EXPECT_EQ(bridge->trnAXTrusted(0), 1);
}

TEST_F(X11BridgeTest, CapturesTheDrawnPictureInRgbaAfterAskingForTheSize) {
  client->fill(100, 50, 30, 20, 0xff0000);
  client->put(300, 200, 64, 48);
  ASSERT_EQ(bridge->trnSCKStart(mainID(), 0, 30), kCaptureStarted);
  EXPECT_NE(bridge->captureSerial(), 0u);

  std::uint8_t one = 0x77;
  std::int32_t w = 0, h = 0;
  std::int64_t n = bridge->trnSCKFrame(&one, 1, w, h, 0, 5000);
  ASSERT_LT(n, 0) << "a 1-byte buffer is too small";
  EXPECT_EQ(one, 0x77) << "nothing written into a small buffer";
  EXPECT_EQ(w, kWidth);
  EXPECT_EQ(h, kHeight);

  std::vector<std::uint8_t> frame(static_cast<std::size_t>(w) * h * 4);
  std::int64_t got = bridge->trnSCKFrame(frame.data(), frame.size(), w, h, 0, 5000);
  EXPECT_GE(got, -n);
  EXPECT_EQ(rgbaAt(frame, w, 0, 0), rgba(0x204060));
  EXPECT_EQ(rgbaAt(frame, w, 100, 50), rgba(0xff0000));
  EXPECT_EQ(rgbaAt(frame, w, 129, 69), rgba(0xff0000));
  EXPECT_EQ(rgbaAt(frame, w, 130, 70), rgba(0x204060));
  for (auto [i, j] : {std::pair{0, 0}, {63, 47}, {17, 31}, {40, 5}}) {
    EXPECT_EQ(rgbaAt(frame, w, 300 + i, 200 + j), rgba(Client::pixelAt(i, j))) << i << "," << j;
  }
  bridge->trnSCKStop();
  EXPECT_EQ(bridge->captureSerial(), 0u);
}

TEST_F(X11BridgeTest, PointerIsDrawnIntoTheFrame) {
  client->warp(200, 200);
  ASSERT_EQ(bridge->trnSCKStart(mainID(), 0, 30), kCaptureStarted);
  std::vector<std::uint8_t> frame;
  std::int32_t w = 0, h = 0;
  settle(frame, w, h, 0);
  int differing = 0;
  for (int y = 184; y < 216; ++y) {
    for (int x = 184; x < 216; ++x) differing += rgbaAt(frame, w, x, y) != rgba(0x204060);
  }
  EXPECT_GT(differing, 10) << "the cursor's pixels around the pointer";
  EXPECT_EQ(rgbaAt(frame, w, 400, 400), rgba(0x204060));
}

TEST_F(X11BridgeTest, NewFramesOnlyWhenThePictureChangesAndNoFasterThanTheRate) {
  ASSERT_EQ(bridge->trnSCKStart(mainID(), 0, 5), kCaptureStarted);
  std::vector<std::uint8_t> frame;
  std::int32_t w = 0, h = 0;
  std::int64_t still = settle(frame, w, h, 0);
  ASSERT_GT(still, 0);
  EXPECT_EQ(take(frame, w, h, still, 600), still) << "a still screen gives no frame: last again";
  EXPECT_EQ(take(frame, w, h, still, 300), still) << "and again, same last";

  client->fill(10, 10, 5, 5, 0x00ff00);
  std::int64_t changed = take(frame, w, h, still);
  EXPECT_GT(changed, still);
  EXPECT_EQ(rgbaAt(frame, w, 12, 12), rgba(0x00ff00));

  // Drawing without pause for a second at 5 frames per second: about 5 frames, not hundreds.
  std::int64_t before = settle(frame, w, h, changed);
  auto end = Clock::now() + 1s;
  for (unsigned long i = 0; Clock::now() < end; ++i) {
    client->fill(20, 20, 50, 50, i * 0x010203 & 0xffffff);
    std::this_thread::sleep_for(5ms);
  }
  std::int64_t after = take(frame, w, h, before, 1000);
  EXPECT_GE(after - before, 3);
  EXPECT_LE(after - before, 8);
}

TEST_F(X11BridgeTest, PointerMoveAloneMakesANewFrame) {
  // Moving the pointer damages nothing on the server; the drawn cursor still changes.
  ASSERT_EQ(bridge->trnSCKStart(mainID(), 0, 30), kCaptureStarted);
  std::vector<std::uint8_t> frame;
  std::int32_t w = 0, h = 0;
  std::int64_t still = settle(frame, w, h, 0);
  client->warp(600, 400);
  EXPECT_GT(take(frame, w, h, still), still) << "a pointer move changes the picture";
}

TEST_F(X11BridgeTest, ScalesToTheMaximumWidth) {
  client->fill(0, 0, kWidth / 2, kHeight, 0xffffff);
  ASSERT_EQ(bridge->trnSCKStart(mainID(), 640, 30), kCaptureStarted);
  std::vector<std::uint8_t> frame;
  std::int32_t w = 0, h = 0;
  ASSERT_GT(take(frame, w, h, 0), 0);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 400);
  EXPECT_EQ(rgbaAt(frame, w, 100, 100), rgba(0xffffff));
  EXPECT_EQ(rgbaAt(frame, w, 500, 100), rgba(0x204060));
  bridge->trnSCKStop();

  ASSERT_EQ(bridge->trnSCKStart(mainID(), 4000, 30), kCaptureStarted);
  std::int64_t last = take(frame, w, h, 0);
  ASSERT_GT(last, 0);
  // The first frame after a restart may still be the last one of the earlier capture.
  while (w != kWidth) last = take(frame, w, h, last);
  EXPECT_EQ(h, kHeight);
}

TEST_F(X11BridgeTest, StopKeepsTheLastFrameAndAStartCapturesAgain) {
  ASSERT_EQ(bridge->trnSCKStart(4242, 0, 30), kCaptureStarted) << "unknown id: the main display";
  std::vector<std::uint8_t> frame;
  std::int32_t w = 0, h = 0;
  std::int64_t n = settle(frame, w, h, 0);
  auto serial = bridge->captureSerial();
  bridge->trnSCKStop();
  bridge->trnSCKStop();  // twice is harmless

  std::vector<std::uint8_t> kept;
  EXPECT_EQ(take(kept, w, h, 0), n) << "the last frame outlives its capture";
  EXPECT_EQ(kept, frame);
  EXPECT_EQ(take(kept, w, h, n, 200), n);

  client->fill(0, 0, 8, 8, 0xffff00);
  ASSERT_EQ(bridge->trnSCKStart(mainID(), 0, 30), kCaptureStarted);
  EXPECT_GT(bridge->captureSerial(), serial);
  bridge->stopCapture(serial);
  EXPECT_NE(bridge->captureSerial(), 0u) << "an old serial does not stop the new capture";
  EXPECT_GT(take(frame, w, h, n), n);
  EXPECT_EQ(rgbaAt(frame, w, 1, 1), rgba(0xffff00));
}

TEST(X11BridgeNoServer, StartFailsAndNothingIsListed) {
  auto bridge = newX11Bridge("/nonexistent/socket:0");
  EXPECT_EQ(bridge->trnSCKStart(0, 0, 30), kCaptureNoContent);
  DisplayID ids[kMaxDisplays];
  EXPECT_EQ(bridge->trnDisplays(ids, kMaxDisplays), 0);
  bridge->trnMouse(kMouseMoved, 1, 1, kMouseButtonLeft, 1);  // dropped, no crash
  std::int32_t w = 0, h = 0;
  std::uint8_t b;
  EXPECT_EQ(bridge->trnSCKFrame(&b, 1, w, h, 0, 10), 0);
}

TEST(X11BridgeServerGone, CaptureThatLostItsServerNoLongerCountsAsRunning) {
  auto server = std::make_unique<testing::Xvfb>("320x200x24");
  ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
  auto bridge = newX11Bridge(server->display());
  ASSERT_EQ(bridge->trnSCKStart(0, 0, 30), kCaptureStarted);
  EXPECT_NE(bridge->captureSerial(), 0u);
  server.reset();  // the X server goes away under the running capture
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (bridge->captureSerial() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(bridge->captureSerial(), 0u);
}

TEST_F(X11BridgeTest, PointerMovesWhereTheBridgeSays) {
  bridge->trnMouse(kMouseMoved, 300.4, 200.6, kMouseButtonLeft, 1);
  Window r, c;
  int x = 0, y = 0, wx, wy;
  unsigned mask;
  // The move travels on the bridge's own connection: give the server time to get to it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    XQueryPointer(client->dpy(), client->root(), &r, &c, &x, &y, &wx, &wy, &mask);
    if (x == 300 && y == 201) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(x, 300);
  EXPECT_EQ(y, 201);
}

TEST_F(X11BridgeTest, ClicksAndScrollArriveAsButtons) {
  client->window(400, 300);
  bridge->trnMouse(kMouseMoved, 50, 60, kMouseButtonLeft, 1);
  for (int click : {1, 2}) {
    bridge->trnMouse(kLeftMouseDown, 50, 60, kMouseButtonLeft, click);
    bridge->trnMouse(kLeftMouseUp, 50, 60, kMouseButtonLeft, click);
  }
  bridge->trnMouse(kRightMouseDown, 70, 80, kMouseButtonRight, 1);
  bridge->trnMouse(kRightMouseUp, 70, 80, kMouseButtonRight, 1);
  bridge->trnScroll(100, 0);  // two clicks up
  bridge->trnScroll(-30, 0);  // not yet a click
  bridge->trnScroll(-20, 0);  // with the rest: one click down
  bridge->trnScroll(0, -50);  // one click right

  std::vector<std::tuple<int, unsigned, int, int>> want = {
      {ButtonPress, 1, 50, 60},   {ButtonRelease, 1, 50, 60}, {ButtonPress, 1, 50, 60},
      {ButtonRelease, 1, 50, 60}, {ButtonPress, 3, 70, 80},   {ButtonRelease, 3, 70, 80},
      {ButtonPress, 4, 70, 80},   {ButtonRelease, 4, 70, 80}, {ButtonPress, 4, 70, 80},
      {ButtonRelease, 4, 70, 80}, {ButtonPress, 5, 70, 80},   {ButtonRelease, 5, 70, 80},
      {ButtonPress, 7, 70, 80},   {ButtonRelease, 7, 70, 80}};
  for (const auto& [type, button, x, y] : want) {
    XEvent event;
    ASSERT_TRUE(client->next(event));
    EXPECT_EQ(event.type, type);
    EXPECT_EQ(event.xbutton.button, button);
    EXPECT_EQ(event.xbutton.x, x);
    EXPECT_EQ(event.xbutton.y, y);
  }
}

TEST_F(X11BridgeTest, TextTypesAsCharactersTheLayoutLacksToo) {
  client->window(400, 300);
  bridge->trnMouse(kMouseMoved, 100, 100, kMouseButtonLeft, 1);
  const std::u32string want = U"aAé!ß\U0001F600z";
  // One code point per call, as the agent types.
  for (char32_t cp : want) bridge->trnType(&cp, 1);

  std::u32string got;
  XEvent event;
  while (got.size() < want.size() && client->next(event)) {
    // The Shift pressed around "A" and "!" is a key of its own, not a character.
    if (!IsModifierKey(XLookupKeysym(&event.xkey, 0))) got += Client::typed(event);
  }
  EXPECT_EQ(got, want);

  // The borrowed keycodes are emptied again soon after (a new client reads the keymap afresh).
  auto stillMapped = [&](KeySym sym) {
    Client fresh(xvfb->display());
    return XKeysymToKeycode(fresh.dpy(), sym) != 0;
  };
  auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline && stillMapped(0x0101F600)) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stillMapped(0x0101F600));
  EXPECT_FALSE(stillMapped(XK_ssharp));
}

TEST_F(X11BridgeTest, KeysWithModifiers) {
  client->window(400, 300);
  bridge->trnMouse(kMouseMoved, 100, 100, kMouseButtonLeft, 1);
  bridge->trnKey(XK_c, 1, kFlagControl);
  bridge->trnKey(XK_c, 0, kFlagControl);
  bridge->trnKey(XK_Return, 1, 0);
  bridge->trnKey(XK_Return, 0, 0);
  bridge->trnKey(XK_Tab, 1, kFlagShift);
  bridge->trnKey(XK_Tab, 0, kFlagShift);

  std::vector<std::pair<KeySym, unsigned>> want = {
      {XK_c, ControlMask}, {XK_Return, 0}, {XK_ISO_Left_Tab, ShiftMask}};
  std::vector<std::pair<KeySym, unsigned>> got;
  XEvent event;
  while (got.size() < want.size() && client->next(event)) {
    KeySym sym = XLookupKeysym(&event.xkey, (event.xkey.state & ShiftMask) ? 1 : 0);
    unsigned mods = event.xkey.state & (ShiftMask | ControlMask);
    // Only the key itself counts, not the modifier keys pressed around it.
    if (sym != XK_Control_L && sym != XK_Shift_L) got.emplace_back(sym, mods);
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tarnu::platform
