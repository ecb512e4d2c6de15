// The Wayland bridge on the private headless desktop of tests/support/wayland: the portal's
// dialog is answered (or declined) by the rig's approver, a fullscreen probe window of a known
// colour shows in the frames and prints the input that reaches it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "agentcore/capture.h"
#include "platform/bridge.h"
#include "platform/linux/linux.h"
#include "support/scoped.h"
#include "support/wayland_portal_probe.h"
#include "support/wayland_rig.h"

namespace tarnu::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::portalWaits;
using testing::sessionBus;

constexpr int kWidth = 1024, kHeight = 640;
const std::vector<std::string> kRigSize{"--size", "1024x640"};
// The probe's colour, and as the frames show it (R, G, B).
constexpr const char* kFill = "2060c0";
constexpr std::uint8_t kFillRgb[] = {0x20, 0x60, 0xc0};
// Generous: the machine is small and often busy with builds.
constexpr auto kDeadline = 60s;
constexpr int kFps = 30;

// Starts the rig with `options` or skips the test with its reason.
#define START_RIG(rig, ...)             \
  testing::WaylandRig rig(__VA_ARGS__); \
  if (!rig.error().empty()) GTEST_SKIP() << rig.error();

std::vector<std::string> rigOptions(std::vector<std::string> extra = {}) {
  extra.insert(extra.end(), kRigSize.begin(), kRigSize.end());
  return extra;
}

struct Frame {
  std::int64_t n = 0;
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;

  const std::uint8_t* at(int x, int y) const {
    return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
};

// The first frame after `after` for which `good` holds, within the deadline; n = 0 when none.
template <typename Good>
Frame frameWhere(Bridge& bridge, std::int64_t after, Good good) {
  Frame f;
  f.rgba.resize(static_cast<std::size_t>(kWidth) * kHeight * 4);
  const auto end = Clock::now() + kDeadline;
  while (Clock::now() < end) {
    std::int32_t w = 0, h = 0;
    std::int64_t n = bridge.trnSCKFrame(f.rgba.data(), f.rgba.size(), w, h, after, 500);
    if (n == after) continue;
    EXPECT_GT(n, 0) << "a frame fits into a buffer of the monitor's size";
    if (n <= 0) break;
    f.n = n;
    f.width = w;
    f.height = h;
    if (good(f)) return f;
    after = n;
  }
  return Frame{};
}

bool showsFill(const Frame& f) {
  // Away from the middle, where the pointer may be drawn.
  for (auto [x, y] : {std::pair{f.width / 8, f.height / 8},
                      {f.width * 7 / 8, f.height / 8},
                      {f.width / 8, f.height * 7 / 8}}) {
    const std::uint8_t* p = f.at(x, y);
    if (p[0] != kFillRgb[0] || p[1] != kFillRgb[1] || p[2] != kFillRgb[2] || p[3] != 255) {
      return false;
    }
  }
  return true;
}

// The characters of the first `n` key presses that carry one, from the probe's line `since` on;
// modifier presses (AltGr for é) carry none.
std::vector<std::string> typedChars(testing::LinesChild& probe, std::size_t since, std::size_t n) {
  const auto end = Clock::now() + kDeadline;
  for (std::size_t want = n;; ++want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    auto presses = probe.waitForLines("key-press", want, std::max(left, 0ms), since);
    std::vector<std::string> chars;
    for (const auto& line : presses) {
      auto at = line.find("char=");
      if (at != std::string::npos && at + 5 < line.size()) chars.push_back(line.substr(at + 5));
    }
    if (chars.size() >= n || presses.size() < want) return chars;
  }
}

// Waits until `serial()` gives 0 or the deadline passes.
bool captureEnds(Bridge& bridge) {
  const auto end = Clock::now() + kDeadline;
  while (Clock::now() < end) {
    if (bridge.captureSerial() == 0) return true;
    std::int32_t w = 0, h = 0;
    std::uint8_t probe = 0;
    bridge.trnSCKFrame(&probe, 0, w, h, INT64_MAX, 100);  // paces the polling on the store
  }
  return false;
}

TEST(DesktopBridge, AWaylandSessionGetsTheBridgeThatAsksThroughThePortal) {
  // Only a Wayland bridge asks through a dialog; nothing is opened by asking whether it will.
  testing::ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  EXPECT_TRUE(desktopBridge()->asksConsent());
}

TEST(WaylandBridge, ListsTheMonitorWithoutAskingThePerson) {
  START_RIG(rig, rigOptions({"--no-approver"}));
  auto bridge = newWaylandBridge();
  DisplayID ids[kMaxDisplays] = {};
  ASSERT_EQ(bridge->trnDisplays(ids, kMaxDisplays), 1);
  EXPECT_NE(ids[0], 0u);
  double x = -1, y = -1, w = 0, h = 0;
  bridge->trnBounds(ids[0], x, y, w, h);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(w, kWidth);
  EXPECT_EQ(h, kHeight);
  bridge->trnBounds(ids[0] + 1000, x, y, w, h);
  EXPECT_EQ(w, 0) << "an unknown display has no bounds";
  bridge->trnDisplay(w, h);
  EXPECT_EQ(w, kWidth);
  EXPECT_EQ(h, kHeight);
  EXPECT_TRUE(bridge->asksConsent()) << "listing displays opens no session";
  EXPECT_EQ(bridge->takeError(), "");
}

TEST(WaylandAgent, ScreenListToolListsTheMonitor) {
  START_RIG(rig, rigOptions({"--no-approver"}));
  auto bridge = newWaylandBridge();
  EXPECT_EQ(agentcore::screenListJson(*bridge),
            R"([{"index":0,"width":1024,"height":640,"primary":true}])");
}

TEST(WaylandBridge, CapturesTheWindowAndReusesTheGrantedSession) {
  START_RIG(rig, rigOptions());
  auto probe = testing::startInputProbe(kFill);
  ASSERT_TRUE(probe->waitFor("mapped", kDeadline));
  auto bridge = newWaylandBridge();
  DisplayID ids[kMaxDisplays] = {};
  ASSERT_EQ(bridge->trnDisplays(ids, kMaxDisplays), 1);

  ASSERT_TRUE(bridge->asksConsent());
  ASSERT_EQ(bridge->trnSCKStart(ids[0], 0, kFps), kCaptureStarted) << bridge->takeError();
  EXPECT_FALSE(bridge->asksConsent());
  const std::uint64_t first = bridge->captureSerial();
  EXPECT_NE(first, 0u);
  Frame full = frameWhere(*bridge, 0, showsFill);
  ASSERT_NE(full.n, 0) << "no frame showed the probe's colour";
  EXPECT_EQ(full.width, kWidth);
  EXPECT_EQ(full.height, kHeight);

  bridge->trnSCKStop();
  EXPECT_EQ(bridge->captureSerial(), 0u);
  std::int32_t w = 0, h = 0;
  std::uint8_t probeByte = 0;
  EXPECT_EQ(bridge->trnSCKFrame(&probeByte, 0, w, h, 0, 0), -full.n)
      << "the last frame stays available after a stop";

  // The second start reuses the session: no dialog, and narrower frames as asked.
  EXPECT_FALSE(bridge->asksConsent());
  ASSERT_EQ(bridge->trnSCKStart(ids[0], kWidth / 2, kFps), kCaptureStarted) << bridge->takeError();
  EXPECT_GT(bridge->captureSerial(), first);
  Frame half = frameWhere(*bridge, full.n, [](const Frame&) { return true; });
  ASSERT_GT(half.n, full.n) << "the frame counter only grows";
  EXPECT_EQ(half.width, kWidth / 2);
  EXPECT_EQ(half.height, kHeight / 2);
  EXPECT_TRUE(showsFill(half));

  bridge->stopCapture(first);
  EXPECT_NE(bridge->captureSerial(), 0u) << "an old serial stops nothing";
  bridge->stopCapture(bridge->captureSerial());
  EXPECT_EQ(bridge->captureSerial(), 0u);

  bridge->endRemoteSession(0);
  EXPECT_FALSE(bridge->asksConsent()) << "nobody holds access: nothing asks the person";
  bridge->beginRemoteSession(1);
  EXPECT_TRUE(bridge->asksConsent()) << "the next access's request asks the person again";
}

TEST(WaylandBridge, PointerAndKeysReachTheWindow) {
  START_RIG(rig, rigOptions());
  auto probe = testing::startInputProbe();
  ASSERT_TRUE(probe->waitFor("mapped", kDeadline));
  auto bridge = newWaylandBridge();

  // A headless seat has no keyboard until the first key; a harmless Shift goes first.
  bridge->trnKey(0xffe1, 1, 0);
  bridge->trnKey(0xffe1, 0, 0);
  ASSERT_EQ(bridge->takeError(), "");
  ASSERT_FALSE(bridge->asksConsent()) << "the first input opened the session";

  // After the dialog nothing has focus: the click gives the window focus.
  std::size_t since = probe->count();
  bridge->trnMouse(kMouseMoved, kWidth / 2, kHeight / 2, kMouseButtonLeft, 1);
  bridge->trnMouse(kLeftMouseDown, kWidth / 2, kHeight / 2, kMouseButtonLeft, 1);
  bridge->trnMouse(kLeftMouseUp, kWidth / 2, kHeight / 2, kMouseButtonLeft, 1);
  EXPECT_TRUE(probe->waitFor("button-press 1 at 512 320", kDeadline, since))
      << ::testing::PrintToString(probe->lines());
  ASSERT_TRUE(probe->waitFor("focus-in", kDeadline, since))
      << ::testing::PrintToString(probe->lines());

  since = probe->count();
  bridge->trnMouse(kMouseMoved, 100, 50, kMouseButtonRight, 1);
  bridge->trnMouse(kRightMouseDown, 100, 50, kMouseButtonRight, 1);
  bridge->trnMouse(kRightMouseUp, 100, 50, kMouseButtonRight, 1);
  EXPECT_TRUE(probe->waitFor("button-press 3 at 100 50", kDeadline, since));

  // One wheel click each way; a distance short of a click adds up with the next.
  for (auto [vertical, horizontal, seen] : {std::tuple{50, 0, "scroll up"},
                                            {-50, 0, "scroll down"},
                                            {0, 50, "scroll left"},
                                            {0, -25, ""},
                                            {0, -25, "scroll right"}}) {
    since = probe->count();
    bridge->trnScroll(vertical, horizontal);
    if (*seen != '\0') {
      EXPECT_TRUE(probe->waitFor(seen, kDeadline, since)) << seen;
    }
  }
  auto wheelClicks = probe->waitForLines("scroll", 0, 0ms);
  std::erase(wheelClicks, "scroll smooth");  // GTK's smooth twin of each click
  EXPECT_EQ(wheelClicks,
            (std::vector<std::string>{"scroll up", "scroll down", "scroll left", "scroll right"}));

  since = probe->count();
  for (char32_t cp : std::u32string(U"aé€ß")) bridge->trnType(&cp, 1);
  EXPECT_EQ(typedChars(*probe, since, 4), (std::vector<std::string>{"a", "é", "€", "ß"}));
  EXPECT_EQ(bridge->takeError(), "");

  // No key of the rig's layout (us, AltGr international) types a Cyrillic letter: the compositor
  // would drop it without a word, the bridge says so.
  since = probe->count();
  bridge->trnType(U"жb", 2);
  EXPECT_EQ(typedChars(*probe, since, 1), std::vector<std::string>{"b"});
  EXPECT_EQ(bridge->takeError(), "typing: no key of the keyboard layout types U+0436");

  // Ctrl+a arrives as a with Control held.
  since = probe->count();
  bridge->trnKey('a', 1, kFlagControl);
  bridge->trnKey('a', 0, kFlagControl);
  EXPECT_TRUE(probe->waitFor("key-press keyval=0xffe3", kDeadline, since));
  EXPECT_TRUE(probe->waitFor("key-press keyval=0x61", kDeadline, since));
  EXPECT_EQ(bridge->takeError(), "");
}

// Sessions the person did not fully grant: what capture and input then report.
struct Refusal {
  const char* name;
  std::vector<std::string> rigOptions;
  int startCode;           // of trnSCKStart
  const char* startError;  // part of takeError() after the start
  const char* inputError;  // part of takeError() after a key
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class WaylandRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(WaylandRefusal, ReportsWhy) {
  const Refusal& r = GetParam();
  START_RIG(rig, rigOptions(r.rigOptions));
  auto bridge = newWaylandBridge();
  DisplayID ids[kMaxDisplays] = {};
  ASSERT_EQ(bridge->trnDisplays(ids, kMaxDisplays), 1);
  EXPECT_EQ(bridge->trnSCKStart(ids[0], 0, kFps), r.startCode);
  EXPECT_NE(bridge->takeError().find(r.startError), std::string::npos);
  EXPECT_EQ(bridge->takeError(), "") << "reading the reason clears it";
  bridge->trnKey('a', 1, 0);
  EXPECT_NE(bridge->takeError().find(r.inputError), std::string::npos);
  bridge->trnSCKStop();
}

INSTANTIATE_TEST_SUITE_P(Cases, WaylandRefusal,
                         ::testing::Values(Refusal{"DialogCancelled",
                                                   {"--cancel-dialog"},
                                                   kCaptureDenied,
                                                   "cancelled the system's sharing dialog",
                                                   "cancelled the system's sharing dialog"},
                                           Refusal{"InteractionOff",
                                                   {"--deny-input"},
                                                   kCaptureStarted,
                                                   "",
                                                   "remote interaction was not allowed"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Waits until `done()` holds or the deadline passes.
template <typename Done>
bool eventually(Done done) {
  const auto end = Clock::now() + kDeadline;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// What ends the access a dialog waits for: its end, or a newer access.
struct AccessEnd {
  const char* name;
  void (*end)(Bridge&);
};

void PrintTo(const AccessEnd& e, std::ostream* os) { *os << e.name; }

class WaylandAccessEnd : public ::testing::TestWithParam<AccessEnd> {};

TEST_P(WaylandAccessEnd, EndsAWaitingDialogAtOnce) {
  START_RIG(rig, rigOptions({"--no-approver"}));
  auto bridge = newWaylandBridge();
  int code = kCaptureStarted;
  std::thread start([&] { code = bridge->trnSCKStart(0, 0, kFps); });
  // A request of the portal waits for the person: the dialog is up.
  EXPECT_TRUE(eventually(portalWaits));
  GetParam().end(*bridge);
  start.join();
  EXPECT_EQ(code, kCaptureDenied);
  EXPECT_NE(bridge->takeError().find("access ended"), std::string::npos);
  EXPECT_TRUE(eventually([] { return !portalWaits(); })) << "the dialog is gone";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaylandAccessEnd,
    ::testing::Values(AccessEnd{"TheAccessEnds", [](Bridge& b) { b.endRemoteSession(0); }},
                      AccessEnd{"ANewerAccessBegins", [](Bridge& b) { b.beginRemoteSession(1); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaylandBridge, ANewAccessGetsADialogOfItsOwnAndTheOldOnesEndSparesIt) {
  START_RIG(rig, rigOptions());
  auto bridge = newWaylandBridge();
  bridge->beginRemoteSession(1);
  ASSERT_EQ(bridge->trnSCKStart(0, 0, kFps), kCaptureStarted) << bridge->takeError();
  ASSERT_NE(bridge->captureSerial(), 0u);

  bridge->beginRemoteSession(2);
  EXPECT_EQ(bridge->captureSerial(), 0u) << "the old access's capture is not the new one's";
  EXPECT_TRUE(bridge->asksConsent());
  ASSERT_EQ(bridge->trnSCKStart(0, 0, kFps), kCaptureStarted) << bridge->takeError();
  const std::uint64_t serial = bridge->captureSerial();
  ASSERT_NE(serial, 0u);
  EXPECT_TRUE(eventually([] { return testing::dialogsAnswered() == 2; }))
      << testing::dialogsAnswered() << " dialogs";

  // The old access's end comes late, and a late request of it changes nothing.
  bridge->endRemoteSession(1);
  bridge->beginRemoteSession(1);
  EXPECT_EQ(bridge->captureSerial(), serial) << "the new access's capture runs on";
  EXPECT_FALSE(bridge->asksConsent()) << "and its session is kept";
  EXPECT_EQ(bridge->takeError(), "");

  bridge->endRemoteSession(2);
  EXPECT_EQ(bridge->captureSerial(), 0u);
  EXPECT_EQ(bridge->trnSCKStart(0, 0, kFps), kCaptureDenied) << "nobody holds access";
  EXPECT_NE(bridge->takeError().find("access has ended"), std::string::npos);
  EXPECT_EQ(testing::dialogsAnswered(), 2);
}

TEST(WaylandBridge, ADeclinedDialogIsNotShownAgainUntilTheSupporterStartsAnew) {
  START_RIG(rig, rigOptions({"--cancel-dialog"}));
  auto bridge = newWaylandBridge();
  bridge->beginRemoteSession(1);
  ASSERT_EQ(bridge->trnSCKStart(0, 0, kFps), kCaptureDenied);
  const std::string refusal = bridge->takeError();
  EXPECT_NE(refusal.find("cancelled the system's sharing dialog"), std::string::npos) << refusal;
  EXPECT_FALSE(bridge->asksConsent()) << "no dialog to tell the person about";

  // A click is three events; none of them, nor a key or another start, asks again.
  bridge->trnMouse(kMouseMoved, 10, 10, kMouseButtonLeft, 1);
  EXPECT_EQ(bridge->takeError(), refusal);
  bridge->trnMouse(kLeftMouseDown, 10, 10, kMouseButtonLeft, 1);
  bridge->trnMouse(kLeftMouseUp, 10, 10, kMouseButtonLeft, 1);
  EXPECT_EQ(bridge->takeError(), refusal);
  bridge->trnKey('a', 1, 0);
  EXPECT_EQ(bridge->takeError(), refusal);
  EXPECT_EQ(bridge->trnSCKStart(0, 0, kFps), kCaptureDenied);
  EXPECT_EQ(bridge->takeError(), refusal);

  // The supporter starts the screen again: one more dialog.
  bridge->beginRemoteSession(1);
  EXPECT_TRUE(bridge->asksConsent());
  EXPECT_EQ(bridge->trnSCKStart(0, 0, kFps), kCaptureDenied);
  EXPECT_EQ(bridge->takeError(), refusal);
  // The approver answers one dialog after the other, so every dialog before this one is counted.
  EXPECT_TRUE(eventually([] { return testing::dialogsAnswered() >= 2; }));
  EXPECT_EQ(testing::dialogsAnswered(), 2);
}

// Ends the desktop portal, and with it every session it holds, as when it crashes; true when it
// was there to end.
bool killThePortal() {
  GDBusConnection* bus = sessionBus();
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

TEST(WaylandBridge, ASessionClosedByTheDesktopEndsTheCapture) {
  START_RIG(rig, rigOptions());
  auto bridge = newWaylandBridge();
  ASSERT_EQ(bridge->trnSCKStart(0, 0, kFps), kCaptureStarted) << bridge->takeError();
  ASSERT_NE(bridge->captureSerial(), 0u);
  ASSERT_TRUE(killThePortal());
  ASSERT_TRUE(captureEnds(*bridge));
  // The portal's end is seen, or the stream's end first: either way, with its reason.
  const std::string reason = bridge->takeError();
  EXPECT_TRUE(reason == "screen sharing: the desktop portal went away" ||
              reason == "screen sharing: the screen stream ended")
      << reason;
  EXPECT_TRUE(bridge->asksConsent()) << "a new request asks the person again";
}

}  // namespace
}  // namespace tarnu::platform
