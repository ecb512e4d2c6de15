// The supporter's view of a real X screen: an agent with the X11 bridge on a private X server, a
// console through the relay. The test draws a known picture and reads the pointer back.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include "support/x_fill.h"

#include "agentcore/capture.h"
#include "integration/session_fixture.h"
#include "platform/input_lock.h"
#include "platform/linux/linux.h"
#include "support/xorg_dummy.h"
#include "support/xvfb.h"

namespace tarnu::testing {
namespace {

// An agent with the X11 bridge on the X server `display`, claimed by Anna.
class X11AgentFixture : public ClaimFixture {
 protected:
  void startOn(const std::string& display) {
    ClaimFixture::SetUp();
    ASSERT_FALSE(display.empty()) << "the X server did not start";
    dpy_ = XOpenDisplay(display.c_str());
    ASSERT_NE(dpy_, nullptr);
    auto e = env();
    e.bridge = platform::newX11Bridge(display);
    e.inputLock = platform::x11InputLock(TARNU_INPUT_LOCK_HELPER, display);
    grantWith(e);
  }
  void TearDown() override {
    ClaimFixture::TearDown();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  void fill(int x, int y, int w, int h, unsigned long rgb) {
    testing::fillRoot(dpy_, x, y, w, h, rgb);
  }

  std::pair<int, int> pointer() { return testing::pointerOf(dpy_); }

  Display* dpy_ = nullptr;
};

class X11RemoteTest : public X11AgentFixture {
 protected:
  void SetUp() override {
    startOn(xvfb_.display());
    // Left half red, right half blue.
    fill(0, 0, 960, 1080, 0xdc140a);
    fill(960, 0, 960, 1080, 0x0a14e6);
  }

  Xvfb xvfb_{"1920x1080x24"};
};

TEST_F(X11RemoteTest, RelayFrameShowsTheScreenAndAMoveLandsOnIt) {
  auto list = anna_->exec(deadline(), "screen_list", {});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->output, R"([{"index":0,"width":1920,"height":1080,"primary":true}])");

  auto jpeg = anna_->frame(deadline(), 0, 0);
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  auto picture = agentcore::decodeJpeg(*jpeg);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), 1600);
  EXPECT_EQ(picture->height(), 900);
  // Away from the middle and from the pointer, which the capture draws in.
  const std::uint8_t* left = picture->row(700) + 200 * 4;
  const std::uint8_t* right = picture->row(700) + 1400 * 4;
  EXPECT_NEAR(left[0], 0xdc, 16);
  EXPECT_NEAR(left[2], 0x0a, 16);
  EXPECT_NEAR(right[0], 0x0a, 16);
  EXPECT_NEAR(right[2], 0xe6, 16);

  auto move = anna_->exec(deadline(), "input", {{"kind", "move"}, {"x", "0.25"}, {"y", "0.75"}});
  ASSERT_TRUE(move);
  EXPECT_EQ(move->output, "ok");
  EXPECT_EQ(move->error, "");
  EXPECT_EQ(pointer(), std::make_pair(480, 810));
}

// The whole way: Anna asks, the person allows, the server's own devices float off their masters
// while Anna's input still lands, and her release puts them back.
TEST_F(X11RemoteTest, LockInputFloatsThePersonsDevicesUntilReleased) {
  auto attached = [&] {
    int n = 0, floating = 0;
    XIDeviceInfo* all = XIQueryDevice(dpy_, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) floating += all[i].use == XIFloatingSlave;
    XIFreeDeviceInfo(all);
    return floating == 0;
  };
  ASSERT_TRUE(attached());
  auto lock = anna_->exec(deadline(), "lock_input", {{"on", "true"}});
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->error, "");
  EXPECT_FALSE(attached());
  EXPECT_TRUE(ui_->lastState().locked);
  EXPECT_EQ(ui_->questions().back().kind, "lock");

  auto move = anna_->exec(deadline(), "input", {{"kind", "move"}, {"x", "0.5"}, {"y", "0.5"}});
  ASSERT_TRUE(move);
  EXPECT_EQ(pointer(), std::make_pair(960, 540));

  auto release = anna_->exec(deadline(), "lock_input", {{"on", "false"}});
  ASSERT_TRUE(release);
  EXPECT_EQ(release->output, "ok");
  EXPECT_TRUE(attached());
  EXPECT_TRUE(ui_->waitFor([&] { return !ui_->lastState().locked; }));
}

// Two monitors side by side, as RandR reports them: Left 1440x900 at the origin, Right 1920x1080
// beside it.
class TwoMonitorTest : public X11AgentFixture {
 protected:
  void SetUp() override {
    startOn(xorg_.display());
    fill(0, 0, 1440, 900, 0xdc140a);
    fill(1440, 0, 1920, 1080, 0x0a14e6);
  }

  XorgDummy xorg_{{{"Left", 1440, 900}, {"Right", 1920, 1080}}};
};

TEST_F(TwoMonitorTest, EachMonitorIsADisplayWithItsOwnPictureAndPointsInIt) {
  auto list = anna_->exec(deadline(), "screen_list", {});
  ASSERT_TRUE(list);
  // Neither is primary in RandR, so its order stands and the first counts as the main display.
  EXPECT_EQ(list->output, R"([{"index":0,"width":1440,"height":900,"primary":true},)"
                          R"({"index":1,"width":1920,"height":1080,"primary":false}])");

  // The second display's own picture: blue everywhere, none of the first's red.
  auto jpeg = anna_->frame(deadline(), 1, 0);
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  auto picture = agentcore::decodeJpeg(*jpeg);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width(), 1600);
  ASSERT_EQ(picture->height(), 900);
  for (auto [x, y] : {std::pair{10, 10}, {10, 850}, {1580, 450}}) {
    const std::uint8_t* p = picture->row(y) + x * 4;
    EXPECT_NEAR(p[0], 0x0a, 16) << x << "," << y;
    EXPECT_NEAR(p[2], 0xe6, 16) << x << "," << y;
  }

  auto move = anna_->exec(deadline(), "input",
                          {{"kind", "move"}, {"display", "1"}, {"x", "0.5"}, {"y", "0.5"}});
  ASSERT_TRUE(move);
  EXPECT_EQ(move->error, "");
  EXPECT_EQ(pointer(), std::make_pair(2400, 540));
}

}  // namespace
}  // namespace tarnu::testing
