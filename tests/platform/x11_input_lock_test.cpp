// The input lock on a private Xvfb: its core keyboard and mouse are physical devices to the
// server, and XTest can send events as if they came from them.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "platform/bridge.h"
#include "platform/input_lock.h"
#include "support/line_child.h"
#include "support/x_fill.h"
#include "support/xvfb.h"

namespace tarnu::platform {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class X11InputLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    dpy_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(dpy_, nullptr);
    before_ = physical();
    for (const auto& [name, device] : before_) {
      if (device.use == XISlavePointer) mouse_ = device.id;
      if (device.use == XISlaveKeyboard) keyboard_ = device.id;
    }
    ASSERT_NE(mouse_, 0) << "no physical pointer on this server";
    ASSERT_NE(keyboard_, 0) << "no physical keyboard on this server";
    lock_ = x11InputLock(TARNU_INPUT_LOCK_HELPER, xvfb_.display());
  }
  void TearDown() override {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  struct Device {
    int id;
    int use;
    int attachment;
    bool operator==(const Device&) const = default;
  };
  // The slave devices that are not XTest's, by name, wherever they are attached.
  std::map<std::string, Device> physical() {
    std::map<std::string, Device> out;
    int n = 0;
    XIDeviceInfo* all = XIQueryDevice(dpy_, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      const std::string name = all[i].name;
      const bool slave = all[i].use == XISlavePointer || all[i].use == XISlaveKeyboard ||
                         all[i].use == XIFloatingSlave;
      if (slave && name.find("XTEST") == std::string::npos) {
        out[name] = {all[i].deviceid, all[i].use, all[i].attachment};
      }
    }
    XIFreeDeviceInfo(all);
    return out;
  }
  bool allFloating() {
    for (const auto& [name, device] : physical()) {
      if (device.use != XIFloatingSlave) return false;
    }
    return true;
  }

  std::pair<int, int> pointer() { return testing::pointerOf(dpy_); }
  // The person's mouse moves by (dx, dy).
  void physicalMove(int dx, int dy) {
    XDevice* dev = XOpenDevice(dpy_, mouse_);
    ASSERT_NE(dev, nullptr);
    int axes[2] = {dx, dy};
    XTestFakeDeviceMotionEvent(dpy_, dev, True, 0, axes, 2, 0);
    XCloseDevice(dpy_, dev);
    XSync(dpy_, False);
  }
  // The person presses (down) or releases the keys, in this order.
  void physicalKeys(std::initializer_list<KeySym> keys, bool down) {
    XDevice* dev = XOpenDevice(dpy_, keyboard_);
    ASSERT_NE(dev, nullptr);
    for (KeySym k : keys) {
      XTestFakeDeviceKeyEvent(dpy_, dev, XKeysymToKeycode(dpy_, k), down, nullptr, 0, 0);
    }
    XCloseDevice(dpy_, dev);
    XSync(dpy_, False);
  }

  testing::Xvfb xvfb_{"1280x720x24"};
  Display* dpy_ = nullptr;
  std::map<std::string, Device> before_;
  int mouse_ = 0;
  int keyboard_ = 0;
  std::shared_ptr<InputLock> lock_;
};

TEST_F(X11InputLockTest, OnlyTheAgentsInputMovesWhileLockedAndTheDevicesGoBackAfter) {
  ASSERT_TRUE(lock_->available());
  auto bridge = newX11Bridge(xvfb_.display());
  bridge->trnMouse(kMouseMoved, 100, 100, kMouseButtonLeft, 0);
  ASSERT_TRUE(eventually([&] { return pointer() == std::pair(100, 100); }));
  physicalMove(40, 0);
  ASSERT_TRUE(eventually([&] { return pointer() == std::pair(140, 100); }));

  std::atomic<int> escapes = 0;
  auto held = lock_->lock([&] { ++escapes; });
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_TRUE(allFloating());
  physicalMove(40, 0);
  EXPECT_EQ(pointer(), std::pair(140, 100)) << "the person's mouse moves nothing";
  bridge->trnMouse(kMouseMoved, 300, 200, kMouseButtonLeft, 0);
  EXPECT_TRUE(eventually([&] { return pointer() == std::pair(300, 200); }))
      << "the agent's input still lands";

  held->reset();
  EXPECT_EQ(physical(), before_) << "every device back on its master";
  physicalMove(40, 0);
  EXPECT_TRUE(eventually([&] { return pointer() == std::pair(340, 200); }));
  EXPECT_EQ(escapes, 0);
}

TEST_F(X11InputLockTest, CtrlAltDelOnTheLockedKeyboardEndsTheLock) {
  std::atomic<int> escapes = 0;
  auto held = lock_->lock([&] { ++escapes; });
  ASSERT_TRUE(held) << held.error().message;
  physicalKeys({XK_Control_L, XK_Delete}, true);  // no Alt: nothing happens
  physicalKeys({XK_Delete, XK_Control_L}, false);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(escapes, 0);
  EXPECT_TRUE(allFloating());

  physicalKeys({XK_Control_L, XK_Alt_L, XK_Delete}, true);
  EXPECT_TRUE(eventually([&] { return escapes == 1; }));
  EXPECT_EQ(physical(), before_);
  physicalKeys({XK_Delete, XK_Alt_L, XK_Control_L}, false);
  held->reset();
  EXPECT_EQ(escapes, 1);
  EXPECT_EQ(physical(), before_);
}

TEST_F(X11InputLockTest, AHolderKilledWithoutWarningGivesTheDevicesBack) {
  testing::LineChild probe({TARNU_INPUT_LOCK_PROBE, TARNU_INPUT_LOCK_HELPER, xvfb_.display()}, 1,
                           20s);
  ASSERT_EQ(probe.line(), "locked");
  EXPECT_TRUE(allFloating());
  ::kill(probe.pid(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return physical() == before_; }));
}

TEST(InputLockHost, NoLockWithoutTheHelperOrADisplay) {
  EXPECT_FALSE(x11InputLock("/nonexistent/tarnu-input-lock", ":0")->available());
  EXPECT_FALSE(noInputLock()->available());
  EXPECT_FALSE(noInputLock()->lock([] {}));
}

}  // namespace
}  // namespace tarnu::platform
