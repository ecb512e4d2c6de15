// The real tarnu-agent program started on an X display where a killed lock helper left the
// person's keyboard and mouse floating.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/agent_process.h"
#include "support/killed_input_lock.h"
#include "support/scoped.h"
#include "support/xvfb.h"

namespace tarnu::testing {
namespace {

using namespace std::chrono_literals;

// The floating devices that are not XTest's.
int floatingDevices(Display* dpy) {
  int n = 0;
  XIDeviceInfo* all = XIQueryDevice(dpy, XIAllDevices, &n);
  int floating = 0;
  for (int i = 0; i < n; ++i) {
    floating += all[i].use == XIFloatingSlave && !std::string(all[i].name).contains("XTEST");
  }
  XIFreeDeviceInfo(all);
  return floating;
}

TEST(AgentStart, GivesBackTheDevicesAKilledLockHelperLeftFloating) {
  Xvfb xvfb("640x480x24");
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  ASSERT_TRUE(
      leaveAKilledHelpersLock(TARNU_INPUT_LOCK_PROBE, TARNU_INPUT_LOCK_HELPER, xvfb.display()));
  ASSERT_EQ(floatingDevices(dpy), 2) << "the killed helper left keyboard and mouse floating";

  // An X11 desktop; the relay's port on loopback answers nothing.
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  TempDir home("tarnu-cli-lock");
  AgentProcess agent(TARNU_AGENT_BINARY, "ws://127.0.0.1:9", home.path());
  ASSERT_TRUE(agent.started());
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (floatingDevices(dpy) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(floatingDevices(dpy), 0) << "every device back on its master";
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace tarnu::testing
