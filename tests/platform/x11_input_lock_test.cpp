// The input lock on a private Xvfb: its core keyboard and mouse are physical devices to the
// server, and XTest can send events as if they came from them.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/bridge.h"
#include "platform/input_lock.h"
#include "platform/linux/linux.h"
#include "support/killed_input_lock.h"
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

// Descriptor number -> what it refers to, of the process `pid`.
std::map<int, std::string> descriptorsOf(pid_t pid) {
  std::map<int, std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    out[std::stoi(entry.path().filename())] = std::filesystem::read_symlink(entry.path(), ec);
  }
  return out;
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
    friend void PrintTo(const Device& d, std::ostream* os) {
      *os << "{id " << d.id << ", use " << d.use << ", attachment " << d.attachment << "}";
    }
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
  int useOf(int device) {
    for (const auto& [name, d] : physical()) {
      if (d.id == device) return d.use;
    }
    return 0;
  }
  // Somebody floats `device` on purpose, outside any lock.
  void floatByHand(int device) {
    XIDetachSlaveInfo detach{XIDetachSlave, device};
    XIChangeHierarchy(dpy_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&detach), 1);
    XSync(dpy_, False);
  }
  std::string nameOf(int device) {
    for (const auto& [name, d] : before_) {
      if (d.id == device) return name;
    }
    return "";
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

// Only the helper knew which devices it floated: killed, it left the person without keyboard and
// mouse. A signal it can take it answers itself.
TEST_F(X11InputLockTest, AHelperEndedBySignalGivesTheDevicesBack) {
  for (int signal : {SIGKILL, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    std::atomic<int> escapes = 0;
    auto held = lock_->lock([&] { ++escapes; });
    ASSERT_TRUE(held) << held.error().message;
    const auto helpers = testing::lockHelpersOf(::getpid());
    ASSERT_EQ(helpers.size(), 1u);
    ASSERT_TRUE(allFloating());

    ::kill(helpers[0], signal);
    EXPECT_TRUE(eventually([&] { return physical() == before_; })) << "every device back";
    EXPECT_TRUE(eventually([&] { return escapes == 1; })) << "the lock's end is reported";
    held->reset();
    EXPECT_EQ(physical(), before_);
    const auto [x, y] = pointer();
    physicalMove(40, 0);
    EXPECT_TRUE(eventually([&] { return pointer() == std::pair(x + 40, y); }))
        << "the person's mouse moves";
  }
}

// The helper was started without closing what the agent had open, the relay's socket among them.
TEST_F(X11InputLockTest, TheHelperKeepsOnlyItsStandardDescriptorsAndTheXConnection) {
  // Descriptors that a library left without close-on-exec.
  const int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const std::set<std::string> ours = {descriptorsOf(::getpid())[pair[0]],
                                      descriptorsOf(::getpid())[pair[1]]};

  auto held = lock_->lock([] {});
  ASSERT_TRUE(held) << held.error().message;
  const auto helpers = testing::lockHelpersOf(::getpid());
  ASSERT_EQ(helpers.size(), 1u);
  auto fds = descriptorsOf(helpers[0]);
  for (int standard : {0, 1, 2}) {
    EXPECT_TRUE(fds.contains(standard)) << standard;
    fds.erase(standard);
  }
  ASSERT_EQ(fds.size(), 1u) << "only the X connection beside the standard ones";
  EXPECT_TRUE(fds.begin()->second.starts_with("socket:")) << fds.begin()->second;
  EXPECT_FALSE(ours.contains(fds.begin()->second)) << "the X connection is its own";
  held->reset();
  ::close(file);
  ::close(pair[0]);
  ::close(pair[1]);
}

// A start after both the agent and its helper were killed: what the helper floated goes back, a
// device floated on purpose by somebody else stays floating.
TEST_F(X11InputLockTest, AStartGivesBackWhatAKilledHelperLeftAndNothingElse) {
  floatByHand(keyboard_);
  ASSERT_EQ(useOf(keyboard_), XIFloatingSlave);
  ASSERT_TRUE(testing::leaveAKilledHelpersLock(TARNU_INPUT_LOCK_PROBE, TARNU_INPUT_LOCK_HELPER,
                                               xvfb_.display()));
  ASSERT_EQ(useOf(mouse_), XIFloatingSlave) << "the killed helper left the mouse floating";

  lock_->releaseAbandoned();
  EXPECT_EQ(physical().at(nameOf(mouse_)), before_.at(nameOf(mouse_))) << "the mouse is back";
  EXPECT_EQ(useOf(keyboard_), XIFloatingSlave) << "the keyboard stays as somebody put it";
}

// Another lock still runs (another agent on this desktop): its devices stay locked.
TEST_F(X11InputLockTest, AStartLeavesALockThatStillRunsAlone) {
  auto held = lock_->lock([] {});
  ASSERT_TRUE(held) << held.error().message;
  x11InputLock(TARNU_INPUT_LOCK_HELPER, xvfb_.display())->releaseAbandoned();
  EXPECT_TRUE(allFloating());
  held->reset();
  EXPECT_EQ(physical(), before_);
}

TEST(InputLockHost, NoLockWithoutTheHelperOrADisplay) {
  EXPECT_FALSE(x11InputLock("/nonexistent/tarnu-input-lock", ":0")->available());
  EXPECT_FALSE(noInputLock()->available());
  EXPECT_FALSE(noInputLock()->lock([] {}));
}

}  // namespace
}  // namespace tarnu::platform
