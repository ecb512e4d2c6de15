// Remote view and control through the relay: a supporter's console asks for frames and sends
// input; the agent runs with the fake bridge and shortened watchdog intervals.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "agentcore/capture.h"
#include "agentcore/input.h"
#include "agentcore/permissions.h"
#include "integration/session_fixture.h"
#include "support/frame_pump.h"
#include "support/platform_fake/fake_input_lock.h"

namespace tarnu::testing {
namespace {

using platform::FakeBridge;

constexpr const char* kNotGranted = "access not granted by customer";

class RemoteFixture : public ClaimFixture {
 protected:
  void SetUp() override {
    ClaimFixture::SetUp();
    bridge_->setDisplays({{.id = 1, .x = 0, .y = 0, .width = 1440, .height = 900},
                          {.id = 2, .x = 1440, .y = 0, .width = 1920, .height = 1080}});
    timings_ = env().timings;
    // Quick enough for tests, slow enough that the drops stay apart from the requests.
    timings_.watchdogTick = 50ms;
    timings_.viewIdle = 400ms;
    timings_.controlIdle = 600ms;
  }

  // A session with our timings, registered at the relay.
  void register_() { registerWith(timedEnv()); }

  // The same, claimed by Anna.
  void grant() { grantWith(timedEnv()); }

  agentcore::SessionEnv timedEnv() {
    auto e = env();
    e.timings = timings_;
    e.inputLock = lock_;
    return e;
  }
  static protocol::Message typed(const char* type) {
    protocol::Message m;
    m.type = type;
    return m;
  }

  std::shared_ptr<platform::FakeInputLock> lock_ = std::make_shared<platform::FakeInputLock>();

  int activityCount(const std::string& text) {
    int n = 0;
    for (const auto& a : ui_->activities()) n += a.text == text;
    return n;
  }

  struct stat identityStat() {
    struct stat st {};
    ::stat(identityPath().c_str(), &st);
    return st;
  }

  agentcore::SessionTimings timings_;
};

struct FrameCase {
  std::optional<std::string> maxw;
  int screenWidth, screenHeight;
  int width, height;
};

TEST_F(RemoteFixture, RelayFrameDecodesToTheClampedWidthAndTheScreensContent) {
  timings_.viewIdle = 60s;  // a loaded machine must not make "frames in a row" look idle between
  grant();
  FramePump pump(bridge_, twoColourPicture(1920, 1080));
  std::vector<FrameCase> cases = {
      {"0", 1920, 1080, 1600, 900},          {"-5", 1920, 1080, 1600, 900},
      {"abc", 1920, 1080, 1600, 900},        {"1601", 1920, 1080, 1600, 900},
      {std::nullopt, 1920, 1080, 1600, 900}, {"800", 1440, 900, 800, 500},
      {"1600", 1440, 900, 1440, 900},        {"1", 1920, 1080, 1, 1},
  };
  for (const auto& c : cases) {
    pump.setFrame(twoColourPicture(c.screenWidth, c.screenHeight));
    core::StringMap args{{"display", "1"}};
    if (c.maxw) args["maxw"] = *c.maxw;
    auto reply = run("screen_frame", args);
    const std::string label = c.maxw.value_or("(missing)");
    ASSERT_EQ(reply.error, "") << label;
    auto bytes = core::base64Decode(reply.output);
    ASSERT_TRUE(bytes) << label;
    auto picture = agentcore::decodeJpeg(*bytes);
    ASSERT_TRUE(picture) << label;
    EXPECT_EQ(picture->width(), c.width) << label;
    EXPECT_EQ(picture->height(), c.height) << label;
    if (c.width < 16) continue;  // too small to tell the halves apart
    const std::uint8_t* left = picture->row(c.height / 2) + 8;
    const std::uint8_t* right = picture->row(c.height / 2) + (c.width - 3) * 4;
    EXPECT_NEAR(left[0], 220, 16) << label;
    EXPECT_NEAR(left[2], 10, 16) << label;
    EXPECT_NEAR(right[0], 10, 16) << label;
    EXPECT_NEAR(right[2], 230, 16) << label;
  }
  EXPECT_EQ(bridge_->starts().back().displayID, 2u) << "display 1 is the second display";
  EXPECT_EQ(activityCount("sieht Ihren Bildschirm"), 1) << "frames in a row report once";
  EXPECT_TRUE(ui_->lastState().viewing);
}

TEST_F(RemoteFixture, ScreenListAndStreamStopThroughTheDispatcher) {
  grant();
  auto list = run("screen_list");
  EXPECT_EQ(list.error, "");
  EXPECT_EQ(list.output, R"([{"index":0,"width":1440,"height":900,"primary":true},)"
                         R"({"index":1,"width":1920,"height":1080,"primary":false}])");
  auto stop = run("stream_stop");
  EXPECT_EQ(stop.output, "ok");
  EXPECT_EQ(stop.error, "");
}

TEST_F(RemoteFixture, FailedCaptureStillSetsViewing) {
  grant();
  bridge_->setPermissions(false, true);
  auto reply = run("screen_frame", {{"display", "0"}});
  EXPECT_EQ(reply.error, agentcore::kScreenPermissionError);
  EXPECT_TRUE(ui_->waitForActivity("sieht Ihren Bildschirm"));
  EXPECT_TRUE(ui_->lastState().viewing);
}

TEST_F(RemoteFixture, PointerMoveOnTheSecondDisplayAndClicksWithClickStates) {
  grant();
  auto move = run("input", {{"kind", "move"}, {"display", "1"}, {"x", "0.5"}, {"y", "0.5"}});
  EXPECT_EQ(move.output, "ok");
  EXPECT_EQ(move.error, "");
  ASSERT_EQ(bridge_->events(),
            std::vector{FakeBridge::mouse(platform::kMouseMoved, 2400, 540, 0, 1)});

  bridge_->clearEvents();
  run("input", {{"kind", "click"}, {"clicks", "2"}, {"x", "0.25"}, {"y", "0.5"}});
  using namespace platform;
  EXPECT_EQ(bridge_->events(), (std::vector{FakeBridge::mouse(kMouseMoved, 360, 450, 0, 1),
                                            FakeBridge::mouse(kLeftMouseDown, 360, 450, 0, 1),
                                            FakeBridge::mouse(kLeftMouseUp, 360, 450, 0, 1),
                                            FakeBridge::mouse(kLeftMouseDown, 360, 450, 0, 2),
                                            FakeBridge::mouse(kLeftMouseUp, 360, 450, 0, 2)}));

  auto unknown = run("input", {{"kind", "wiggle"}});
  EXPECT_EQ(unknown.output, "ok");
  EXPECT_EQ(unknown.error, "unknown input kind");
  EXPECT_EQ(activityCount("steuert Maus und Tastatur"), 1);
  EXPECT_TRUE(ui_->lastState().control);
}

TEST_F(RemoteFixture, LockInputWhereNoLockExistsAsksNothingAndReleaseAlwaysAnswersOk) {
  lock_->offered = false;
  grant();
  const auto asked = ui_->questions().size();
  auto lock = run("lock_input", {{"on", "true"}});
  EXPECT_EQ(lock.error, "Eingabesperre ist auf diesem System nicht verfügbar");
  EXPECT_EQ(ui_->questions().size(), asked);
  EXPECT_EQ(activityCount("hat die Sperre aufgehoben"), 0);
  for (const char* on : {"1", "false", ""}) {
    auto release = run("lock_input", {{"on", on}});
    EXPECT_EQ(release.output, "ok") << on;
    EXPECT_EQ(release.error, "") << on;
  }
  EXPECT_EQ(activityCount("hat die Sperre aufgehoben"), 3);
  EXPECT_FALSE(ui_->lastState().locked);
  EXPECT_EQ(lock_->taken(), 0);
}

TEST_F(RemoteFixture, LockIsAskedForAndARefusalLocksNothing) {
  grant();
  ui_->setAnswer(
      [](const core::ContextPtr&, const agentcore::Question& q) { return q.kind != "lock"; });
  auto refused = run("lock_input", {{"on", "true"}});
  EXPECT_EQ(refused.error, "Eingabesperre abgelehnt");
  ASSERT_FALSE(ui_->questions().empty());
  EXPECT_EQ(ui_->questions().back().kind, "lock");
  EXPECT_EQ(ui_->questions().back().op, "Anna");
  EXPECT_EQ(lock_->taken(), 0);
  EXPECT_FALSE(ui_->lastState().locked);
  EXPECT_EQ(activityCount("sperrt Maus und Tastatur"), 0);
}

TEST_F(RemoteFixture, LockHeldUntilTheSupporterReleasesIt) {
  grant();
  auto lock = run("lock_input", {{"on", "true"}});
  EXPECT_EQ(lock.output, "ok");
  EXPECT_EQ(lock.error, "");
  EXPECT_TRUE(lock_->held());
  EXPECT_TRUE(ui_->lastState().locked);
  EXPECT_EQ(activityCount("sperrt Maus und Tastatur"), 1);
  EXPECT_EQ(run("lock_input", {{"on", "true"}}).output, "ok") << "locked already: no new question";
  EXPECT_EQ(lock_->taken(), 1);

  EXPECT_EQ(run("lock_input", {{"on", "false"}}).output, "ok");
  EXPECT_FALSE(lock_->held());
  EXPECT_TRUE(ui_->waitFor([&] { return !ui_->lastState().locked; }));
  EXPECT_EQ(activityCount("hat die Sperre aufgehoben"), 1);
}

// Every way the lock can end without the supporter: each gives the devices back and clears the
// flag.
TEST_F(RemoteFixture, LockEndsWithItsDeadlineTheWayOutAndTheAccess) {
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  for (const auto& c : std::vector<Case>{
           {"deadline", [] {}},
           {"Ctrl+Alt+Del", [this] { lock_->escape(); }},
           {"release", [this] { ASSERT_TRUE(link_->send(typed("release"))); }},
           {"new grant", [this] { claimed(code_, "Ben"); }},
           {"Stop", [this] { session_->Stop(); }},
           // Last: the next session would resume Anna's access instead of waiting for a claim.
           {"connection end", [this] { link_->drop(); }},
       }) {
    SCOPED_TRACE(c.name);
    timings_.lockTimeout = std::string_view(c.name) == "deadline" ? 300ms : 60s;
    grant();
    ASSERT_EQ(run("lock_input", {{"on", "true"}}).error, "");
    ASSERT_TRUE(lock_->held());
    c.end();
    EXPECT_TRUE(ui_->waitFor([&] { return !lock_->held(); }));
    EXPECT_TRUE(ui_->waitFor([&] { return !ui_->lastState().locked; }));
    stopAll();
  }
}

TEST_F(RemoteFixture, WatchdogDropsViewingAndControlAfterTheirIdleTimes) {
  grant();
  FramePump pump(bridge_, twoColourPicture(320, 200));
  auto start = std::chrono::steady_clock::now();
  run("screen_frame", {{"maxw", "100"}});
  run("input", {{"kind", "move"}});
  ASSERT_TRUE(ui_->waitFor([&] { return !ui_->lastState().viewing; }, 10s));
  auto viewDropped = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(ui_->lastState().control) << "control lasts longer than viewing";
  ASSERT_TRUE(ui_->waitFor([&] { return !ui_->lastState().control; }, 10s));
  auto controlDropped = std::chrono::steady_clock::now() - start;
  EXPECT_GE(viewDropped, timings_.viewIdle);
  EXPECT_GE(controlDropped, timings_.controlIdle);
  // A drop reports the state, never an activity line; a new frame reports viewing again.
  EXPECT_EQ(activityCount("sieht Ihren Bildschirm"), 1);
  run("screen_frame", {});
  EXPECT_EQ(activityCount("sieht Ihren Bildschirm"), 2);
}

TEST_F(RemoteFixture, FramesKeepViewingAliveAndScreenEndStopsIt) {
  grant();
  FramePump pump(bridge_, twoColourPicture(64, 64));
  auto until = std::chrono::steady_clock::now() + 3 * timings_.viewIdle;
  while (std::chrono::steady_clock::now() < until) {
    run("screen_frame", {});
    std::this_thread::sleep_for(timings_.viewIdle / 4);
  }
  // Viewing went on with the first frame and stayed on.
  auto states = ui_->states();
  auto on = std::find_if(states.begin(), states.end(), [](auto& s) { return s.viewing; });
  ASSERT_NE(on, states.end());
  EXPECT_TRUE(std::all_of(on, states.end(), [](auto& s) { return s.viewing; }));
  EXPECT_EQ(activityCount("sieht Ihren Bildschirm"), 1);
  run("screen_end");
  EXPECT_FALSE(ui_->lastState().viewing);
}

TEST_F(RemoteFixture, ConsentIsRefreshedWhileTheSupporterHoldsAccess) {
  timings_.consentRefresh = 300ms;
  grant();
  std::string first = identityFile()["consent_until"];
  ASSERT_FALSE(first.empty());
  std::set<std::string> seen{first};
  ASSERT_TRUE(ui_->waitFor(
      [&] {
        seen.insert(identityFile().value("consent_until", std::string()));
        return seen.size() >= 3;
      },
      10s))
      << "the remembered consent is renewed every refresh interval";
  auto until = core::Timestamp::parse(identityFile()["consent_until"].get<std::string>());
  ASSERT_TRUE(until);
  auto ahead = until->point() - core::Timestamp::now().point();
  EXPECT_GT(ahead, timings_.consentWindow - 2s);
  EXPECT_LE(ahead, timings_.consentWindow);
  EXPECT_TRUE(e2e::Session::Import(identityFile()["e2e"].get<std::string>()));
}

TEST_F(RemoteFixture, ConsentRefreshNeverShortensTheRebootHorizon) {
  timings_.consentRefresh = 200ms;
  ScopedEnv dryRun("TARNU_REBOOT_DRYRUN", "1");
  actions_->entryPath = tmp_.path() + "/resume.desktop";
  grant();
  ASSERT_EQ(run("reboot").error, "");
  const std::string horizon = identityFile()["consent_until"];
  auto until = core::Timestamp::parse(horizon);
  ASSERT_TRUE(until);
  EXPECT_GT(until->point() - core::Timestamp::now().point(), std::chrono::minutes(14));
  auto firstWrite = identityStat().st_mtim;
  // The file keeps being rewritten, but its horizon stays where it was.
  ASSERT_TRUE(ui_->waitFor(
      [&] {
        auto now = identityStat().st_mtim;
        return now.tv_sec != firstWrite.tv_sec || now.tv_nsec != firstWrite.tv_nsec;
      },
      10s));
  std::this_thread::sleep_for(3 * timings_.consentRefresh);
  EXPECT_EQ(identityFile()["consent_until"], horizon);
}

TEST_F(RemoteFixture, WithoutOperatorTheWatchdogNeverWritesTheIdentity) {
  timings_.consentRefresh = 100ms;
  register_();
  std::this_thread::sleep_for(200ms);
  auto written = identityStat().st_mtim;
  std::this_thread::sleep_for(8 * timings_.consentRefresh);
  auto later = identityStat().st_mtim;
  EXPECT_EQ(later.tv_sec, written.tv_sec);
  EXPECT_EQ(later.tv_nsec, written.tv_nsec);
}

TEST_F(RemoteFixture, AfterResetRemoteFramesAndInputAreRefused) {
  grant();
  FramePump pump(bridge_, twoColourPicture(64, 64));
  run("screen_frame", {});
  run("input", {{"kind", "move"}});
  ASSERT_TRUE(ui_->lastState().viewing && ui_->lastState().control);

  // The relay tells the agent that the supporter released the session.
  ASSERT_TRUE(link_->send(agentcore::typedMessage("release")));
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  EXPECT_FALSE(ui_->lastState().viewing);
  EXPECT_FALSE(ui_->lastState().control);
  bridge_->clearEvents();
  auto starts = bridge_->starts().size();
  for (const char* tool : {"screen_frame", "input"}) {
    auto reply = anna_->exec(deadline(), tool, {{"kind", "move"}});
    ASSERT_TRUE(reply) << tool;
    EXPECT_EQ(reply->error.empty() ? reply->plainError : reply->error, kNotGranted) << tool;
  }
  EXPECT_TRUE(bridge_->events().empty());
  EXPECT_EQ(bridge_->starts().size(), starts);
}

TEST_F(RemoteFixture, ConsoleShortFormsReachTheScreen) {
  grant();
  FramePump pump(bridge_, twoColourPicture(1920, 1080));
  auto jpeg = anna_->frame(deadline(), 1, 960);
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  auto picture = agentcore::decodeJpeg(*jpeg);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), 960);
  EXPECT_EQ(picture->height(), 540);

  struct Case {
    std::vector<std::string> words;
    FakeBridge::Event event;
  };
  const auto& keys = actions_->keyCodes();
  std::vector<Case> cases = {
      {{"click", "0.5", "0.5", "1"}, FakeBridge::mouse(platform::kLeftMouseUp, 2400, 540, 0, 1)},
      {{"type", "Grüße", "aus", "Bern"}, FakeBridge::type(U"n")},
      {{"key", "c", "ctrl"}, FakeBridge::key(keys.at("c"), false, platform::kFlagControl)},
  };
  for (const auto& c : cases) {
    auto call = console::inputShortcut(c.words);
    ASSERT_TRUE(call) << c.words[0];
    auto reply = run(call->tool, call->args);
    EXPECT_EQ(reply.output, "ok");
    EXPECT_EQ(reply.error, "");
    ASSERT_FALSE(bridge_->events().empty());
    EXPECT_EQ(bridge_->events().back(), c.event) << c.words[0];
  }
  EXPECT_FALSE(console::inputShortcut({"key", "c", "hyper"}));
  EXPECT_FALSE(console::inputShortcut({"click", "0.5"}));
  EXPECT_FALSE(console::inputShortcut({"system_info"}));
}

}  // namespace
}  // namespace tarnu::testing
