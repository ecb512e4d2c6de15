/*
 * Runs the real controller with a fake window and scripted sessions, and checks when it updates,
 * connects, quits or puts the old installation back. A test prepares the update client and the
 * TARNU_NO_UPDATE variable, builds a Scheduler around the client and calls startup; the controller
 * then works in the background and reaches the fixture through its callbacks. The client is a
 * FakeUpdater steered by atomics and gates, or a real one working on local folders or a local
 * server. What such answers refer to has to be declared before the Scheduler, because its
 * destructor still waits for the controller to finish.
 */
#include "app/update_scheduler.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "fakes.h"
#include "host/host.h"
#include "relay/relay_server.h"
#include "support/platform_fake/fake_desktop_actions.h"
#include "support/platform_fake/fake_system.h"
#include "support/scoped.h"
#include "version/version.h"

namespace tarnu::app {
namespace {

using platform::FakeSystem;
using tarnu::testing::ScopedEnv;
using tarnu::testing::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeShell;
using testing::FakeUpdater;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ScriptedSession;
using namespace std::chrono_literals;

// With newer false the result still names a version but offers nothing, which is how tests switch
// an offer on and off.
update::CheckResult offer(const std::string& version, bool newer = true) {
  update::CheckResult r;
  r.manifest.version = version;
  r.newer = newer;
  return r;
}

agentcore::State phase(const std::string& p) {
  agentcore::State s;
  s.phase = p;
  return s;
}

// The controller with a fake shell, scripted sessions and the given update client.
class Scheduler {
 public:
  explicit Scheduler(std::shared_ptr<update::Client> client, UpdateTimings timings = shortTimings())
      : updater(std::move(client)) {
    app = App::create({
        .shell = shell,
        .newSession =
            [this](const std::string& relay, std::shared_ptr<agentcore::UI> ui) {
              auto s = std::make_shared<ScriptedSession>(relay, std::move(ui));
              std::lock_guard lock(mu);
              sessions.push_back(s);
              // Written under mu together with the new entry, so a test that waitForSession let
              // through sees it. With several sessions it holds the time of the latest.
              connectedAt = std::chrono::steady_clock::now();
              cv.notify_all();
              return s;
            },
        .system = std::make_shared<FakeSystem>(),
        .permissionStatus = [] { return agentcore::Permissions{}; },
        .requestPermission = [](const std::string&) {},
        .actions = std::make_shared<platform::FakeDesktopActions>(),
        .updater = updater,
        .updateTimings = timings,
        .clearAutostart =
            [this] {
              std::lock_guard lock(mu);
              autostartCleared = true;
            },
        .log =
            [this](const std::string& line) {
              std::lock_guard lock(mu);
              logs.push_back(line);
              cv.notify_all();
            },
    });
  }
  ~Scheduler() {
    // The context is cancelled first, then the sessions known by then are stopped. waitReturned is
    // true only after Run has left, so a session that was created but never run fails here after
    // 10 s.
    ctx->cancel();
    for (auto& s : allSessions()) {
      s->Stop();
      EXPECT_TRUE(s->waitReturned());
    }
    // The start-up task holds the controller until it ends; it calls back into this object.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // A count of 1 means that only this fixture still holds the controller. Nothing signals that
    // moment, hence the polling; after 10 s the check below fails instead of the test hanging.
    while (app.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(app.use_count(), 1);
  }

  static UpdateTimings shortTimings() {
    // With 30 ms between attempts a sleep of 200 ms leaves room for about six of them. The limits
    // of 2 s are long enough not to end a fake's immediate answer.
    return {.startupLimit = 2s,
            .periodicLimit = 2s,
            .interval = 30ms,
            .downloadLimit = 2s,
            .relaunchPause = 1ms};
  }

  std::shared_ptr<ScriptedSession> waitForSession() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [this] { return !sessions.empty(); });
    // The newest session, which is the first one right after start-up; null when none appeared
    // within 10 s.
    return sessions.empty() ? nullptr : sessions.back();
  }
  bool waitForSessions(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return sessions.size() >= n; });
  }
  std::vector<std::shared_ptr<ScriptedSession>> allSessions() {
    std::lock_guard lock(mu);
    return sessions;
  }
  bool waitForLog(const std::string& line) {
    std::unique_lock lock(mu);
    // The whole line has to match, and one logged before the wait counts as well.
    return cv.wait_for(lock, 10s,
                       [&] { return std::find(logs.begin(), logs.end(), line) != logs.end(); });
  }
  std::vector<std::string> updatingEvents() {
    std::vector<std::string> out;
    for (const auto& c : shell->calls()) {
      // 14 is the length of "emit updating " with its trailing space. The payload stays JSON:
      // version 0.6.0 is listed with its quotes, and an empty string as two quotes.
      if (c.starts_with("emit updating ")) out.push_back(c.substr(14));
    }
    return out;
  }

  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<update::Client> updater;
  core::ContextPtr ctx = core::Context::withCancel(core::Context::background());
  std::shared_ptr<App> app;
  // Guards sessions, logs, autostartCleared and connectedAt, which the controller's callbacks
  // write from other threads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<ScriptedSession>> sessions;
  std::vector<std::string> logs;
  bool autostartCleared = false;
  std::chrono::steady_clock::time_point connectedAt;
};

// A file standing for a downloaded archive, so that its removal shows.
std::string downloadedArchive(const std::string& dir) {
  std::string path = dir + "/tarnu-update-test";
  // Not a real archive; the tests that use it have a fake install, which reads nothing but the
  // path.
  std::ofstream(path) << "zip";
  return path;
}

TEST(UpdateScheduler, StartupInstallsAnOfferedUpdateInsteadOfConnecting) {
  TempDir dir("tarnu-sched");
  ScopedEnv noUpdate("TARNU_NO_UPDATE");
  auto fake = std::make_shared<FakeUpdater>();
  std::string archive = downloadedArchive(dir.path());
  fake->setCheck([](const core::ContextPtr&) { return offer("0.6.0"); });
  fake->setDownload([archive](const core::ContextPtr&) { return update::Archive::open(archive); });
  Scheduler s(fake);
  s.app->startup(s.ctx);

  // Waiting for the last step first means that the earlier ones are complete when they are
  // compared below.
  ASSERT_TRUE(s.shell->waitFor("quit"));
  EXPECT_THAT(fake->calls(), ElementsAre("forget previous", "check", "download 0.6.0",
                                         "install " + archive, "relaunch"));
  EXPECT_EQ(fake->lastProduct(), "fernwartung");
  EXPECT_EQ(fake->lastCurrent(), version::kVersion);
  EXPECT_TRUE(s.waitForLog("updated to 0.6.0, relaunching"));
  // One event only: a second, empty one is what a failed attempt sends to take the announcement
  // back.
  EXPECT_THAT(s.updatingEvents(), ElementsAre("\"0.6.0\""));
  EXPECT_FALSE(std::filesystem::exists(archive));
  EXPECT_TRUE(s.autostartCleared);
  std::this_thread::sleep_for(100ms);  // room for a wrong Connect to show
  EXPECT_THAT(s.allSessions(), IsEmpty());
}

TEST(UpdateScheduler, FailedAttemptIsLoggedAndTheFirstConnectionFollows) {
  struct Case {
    const char* what;
    bool downloadFails;
    bool installFails;
    std::string log;
    std::vector<std::string> updating;
  };
  // The list lives as long as the loop, so the download function may keep a reference to c; the
  // Scheduler that calls it is gone at the end of each round.
  for (const Case& c : std::initializer_list<Case>{
           {"check", false, false, "update check: offline", {}},
           {"download", true, false, "update download: HTTP 500", {"\"0.6.0\"", "\"\""}},
           {"install",
            false,
            true,
            "update install: update: unzip failed: x",
            {"\"0.6.0\"", "\"\""}},
       }) {
    TempDir dir("tarnu-sched");
    ScopedEnv noUpdate("TARNU_NO_UPDATE");
    auto fake = std::make_shared<FakeUpdater>();
    std::string archive = downloadedArchive(dir.path());
    bool checkFails = std::string(c.what) == "check";
    fake->setCheck([checkFails](const core::ContextPtr&) -> core::Result<update::CheckResult> {
      if (checkFails) return core::fail("offline");
      return offer("0.6.0");
    });
    fake->setDownload([&c, archive](const core::ContextPtr&) -> core::Result<update::Archive> {
      if (c.downloadFails) return core::fail("HTTP 500");
      return update::Archive::open(archive);
    });
    if (c.installFails) fake->setInstallResult(core::fail("update: unzip failed: x"));
    // An hour between attempts leaves just the one at start-up, so no second attempt can add to
    // the events compared below.
    Scheduler s(fake, {.startupLimit = 2s, .interval = 1h});
    s.app->startup(s.ctx);

    ASSERT_TRUE(s.waitForSession()) << c.what;
    EXPECT_TRUE(s.waitForLog(c.log)) << c.what;
    EXPECT_EQ(s.updatingEvents(), c.updating) << c.what;
    // Only here was the file opened as an archive. In the other two cases the attempt ends earlier
    // and the file stays until the folder is removed.
    if (c.installFails) {
      EXPECT_FALSE(std::filesystem::exists(archive)) << c.what;
    }
    EXPECT_EQ(fake->count("relaunch"), 0) << c.what;
    EXPECT_THAT(s.shell->calls(), Not(Contains("quit"))) << c.what;
  }
}

// Quitting after a relaunch that failed would leave no agent: the replaced installation is put
// back and the agent connects again, at start-up and in a periodic attempt alike.
TEST(UpdateScheduler, FailedRelaunchRestoresTheInstallationAndKeepsTheAgent) {
  for (bool periodic : {false, true}) {
    TempDir dir("tarnu-sched");
    ScopedEnv noUpdate("TARNU_NO_UPDATE");
    auto fake = std::make_shared<FakeUpdater>();
    std::string archive = downloadedArchive(dir.path());
    std::atomic<bool> armed = !periodic;  // one offer, then nothing newer
    // exchange hands out true once and false from then on. A lasting offer would be tried again
    // every 30 ms, and the counts of one restore and two events could not hold.
    fake->setCheck(
        [&armed](const core::ContextPtr&) { return offer("0.6.0", armed.exchange(false)); });
    fake->setDownload(
        [archive](const core::ContextPtr&) { return update::Archive::open(archive); });
    fake->setRelaunchResult(core::fail("update: cannot start /opt/tarnu/tarnu-fernwartung"));
    Scheduler s(fake);
    s.app->startup(s.ctx);
    std::shared_ptr<ScriptedSession> first;
    if (periodic) {
      first = s.waitForSession();
      ASSERT_TRUE(first);
      // The session has to be idle before the offer is made, since an active one holds the update
      // back.
      first->ui->OnState(phase("ready"));
      armed = true;
    }

    ASSERT_TRUE(s.waitForLog("update relaunch: update: cannot start /opt/tarnu/tarnu-fernwartung"))
        << periodic;
    ASSERT_TRUE(s.waitForSessions(periodic ? 2 : 1)) << periodic;
    // Two further checks show that the loop survived the failure, and they give a wrong second
    // relaunch or an extra session time to appear before the counts are compared.
    int checks = fake->count("check");
    ASSERT_TRUE(fake->waitForCount("check", checks + 2)) << "the periodic attempts go on";
    auto calls = fake->calls();
    auto relaunch = std::find(calls.begin(), calls.end(), "relaunch");
    ASSERT_NE(relaunch, calls.end());
    // The entry after relaunch exists, because at least two checks were recorded after it.
    EXPECT_EQ(relaunch[1], "restore") << periodic;
    EXPECT_EQ(fake->count("restore"), 1) << periodic;
    EXPECT_THAT(s.shell->calls(), Not(Contains("quit"))) << periodic;
    EXPECT_THAT(s.updatingEvents(), ElementsAre("\"0.6.0\"", "\"\"")) << periodic;
    auto sessions = s.allSessions();
    // A periodic attempt ends the first session and needs a second to reconnect; at start-up none
    // existed yet, so there is one.
    ASSERT_EQ(sessions.size(), periodic ? 2u : 1u) << periodic;
    if (periodic) {
      EXPECT_EQ(first->stops(), 1) << "ended for the update";
    }
    EXPECT_TRUE(sessions.back()->waitRunning()) << periodic;
    EXPECT_EQ(sessions.back()->stops(), 0) << periodic;
  }
}

// What an update replaced is removed by the next start, before anything else; with updates
// switched off too.
TEST(UpdateScheduler, StartRemovesTheInstallationTheLastUpdateReplaced) {
  TempDir parent("tarnu-sched-install");
  std::string target = parent.path() + "/tarnu-fernwartung";
  std::string previous = parent.path() + "/.tarnu-fernwartung.previous";
  for (const std::string& folder : {target, previous}) {
    std::filesystem::create_directory(folder);
    // Both folders carry the marker. The target's is looked for again at the end, to show that
    // only the replaced folder went.
    std::ofstream(folder + "/" + update::kInstallationMarker) << "0.6.0\n";
  }
  // Ties the name written out above to the one the update code derives, so a changed naming scheme
  // fails here and not as a folder left behind.
  ASSERT_EQ(update::previousPath(update::Platform::kLinux, target), previous);
  ScopedEnv noUpdate("TARNU_NO_UPDATE", "1");
  Scheduler s(update::newClient(update::Platform::kLinux, {.target = target}));
  s.app->startup(s.ctx);
  ASSERT_TRUE(s.waitForSession());
  EXPECT_FALSE(std::filesystem::exists(previous));
  EXPECT_TRUE(std::filesystem::exists(target + "/" + update::kInstallationMarker));
}

TEST(UpdateScheduler, UpdateFoundWhileActiveIsNeitherDownloadedNorAnnouncedUntilIdle) {
  TempDir dir("tarnu-sched");
  ScopedEnv noUpdate("TARNU_NO_UPDATE");
  auto fake = std::make_shared<FakeUpdater>();
  std::string archive = downloadedArchive(dir.path());
  std::atomic<bool> offered = false;
  fake->setCheck([&offered](const core::ContextPtr&) -> core::Result<update::CheckResult> {
    return offer("0.6.0", offered.load());
  });
  fake->setDownload([archive](const core::ContextPtr&) { return update::Archive::open(archive); });
  Scheduler s(fake);
  s.app->startup(s.ctx);
  auto session = s.waitForSession();
  ASSERT_TRUE(session);
  session->ui->OnState(phase("active"));
  offered = true;
  // Read after the offer is switched on, so each check counted from here on sees it. The wait
  // returns when the third is recorded, by which time the two before it have had their answer and
  // a wrong download would show.
  int seen = fake->count("check");
  ASSERT_TRUE(fake->waitForCount("check", seen + 3));  // three periodic attempts while active
  EXPECT_EQ(fake->count("download"), 0);
  EXPECT_THAT(s.updatingEvents(), IsEmpty());

  session->ui->OnState(phase("ready"));
  // The same offer goes through as soon as the session is idle again: no restart and no new event
  // from the test is needed.
  ASSERT_TRUE(s.shell->waitFor("quit"));
  EXPECT_EQ(fake->count("install " + archive), 1);
  EXPECT_EQ(session->stops(), 1);  // the session was ended before the relaunch
  EXPECT_THAT(s.updatingEvents(), ElementsAre("\"0.6.0\""));
}

TEST(UpdateScheduler, OpenQuestionKeepsTheUpdateBack) {
  ScopedEnv noUpdate("TARNU_NO_UPDATE");
  auto fake = std::make_shared<FakeUpdater>();
  std::atomic<bool> offered = false;
  fake->setCheck([&offered](const core::ContextPtr&) { return offer("0.6.0", offered.load()); });
  Scheduler s(fake);
  s.app->startup(s.ctx);
  auto session = s.waitForSession();
  ASSERT_TRUE(session);
  // Ask blocks its thread until it is answered or its context ends. The 10 s bound and the cancel
  // below make sure that join returns.
  auto askCtx = core::Context::withTimeout(s.ctx, 10s);
  std::thread asking([&] {
    agentcore::Question q;
    q.kind = "access";
    (void)session->ui->Ask(askCtx, q);
  });
  ASSERT_TRUE(s.shell->waitFor("emit question "));
  offered = true;
  // The question is on display before the offer starts, so none of the three checks can slip in
  // ahead of it.
  int seen = fake->count("check");
  ASSERT_TRUE(fake->waitForCount("check", seen + 3));
  EXPECT_EQ(fake->count("download"), 0);
  askCtx->cancel();
  asking.join();
}

TEST(UpdateScheduler, ClaimDuringTheDownloadStopsBeforeInstalling) {
  TempDir dir("tarnu-sched");
  ScopedEnv noUpdate("TARNU_NO_UPDATE");
  auto fake = std::make_shared<FakeUpdater>();
  std::string archive = downloadedArchive(dir.path());
  fake->setCheck([](const core::ContextPtr&) { return offer("0.6.0"); });
  // The gate that holds the download. It stands before the Scheduler and so outlives it, as the
  // download function uses it by reference.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  fake->setDownload([&](const core::ContextPtr&) {
    std::unique_lock lock(gateMu);
    gateCv.wait_for(lock, 10s, [&] { return open; });
    return update::Archive::open(archive);
  });
  // The download may take 10 s here, as long as the gate waits at most, so its limit does not end
  // it before the claim arrives.
  Scheduler s(fake, {.startupLimit = 2s, .interval = 1h, .downloadLimit = 10s});
  s.app->startup(s.ctx);
  ASSERT_TRUE(fake->waitForCount("download", 1));
  s.app->OnState(phase("active"));  // a supporter was let in meanwhile
  {
    // Set under the mutex the waiting download tests it with, so the change cannot fall between
    // its test and its sleep.
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();

  ASSERT_TRUE(s.waitForSession());
  // The update was already announced when the claim came, so the empty event has to take it back.
  EXPECT_THAT(s.updatingEvents(), ElementsAre("\"0.6.0\"", "\"\""));
  EXPECT_EQ(fake->count("install"), 0);
  EXPECT_FALSE(std::filesystem::exists(archive));
}

TEST(UpdateScheduler, NoUpdateSwitchMakesNoRequest) {
  TempDir updates("tarnu-sched-updates");
  // A local relay with an empty update folder: a request for the manifest gets a 404 and appears
  // in httpRequests().
  auto relay = relay::RelayServer::start({.updatesDir = updates.path()});
  ASSERT_TRUE(relay);
  ScopedEnv relayEnv("TARNU_RELAY", (*relay)->url());
  {
    ScopedEnv noUpdate("TARNU_NO_UPDATE", "1");
    // Each half has its own scope. This controller is gone and the variable put back before the
    // second starts, so the request counted there belongs to the second alone.
    Scheduler s(host::updateClient());
    s.app->startup(s.ctx);
    ASSERT_TRUE(s.waitForSession());
    std::this_thread::sleep_for(200ms);  // several periodic intervals
    EXPECT_THAT((*relay)->httpRequests(), IsEmpty());
  }
  {
    ScopedEnv noUpdate("TARNU_NO_UPDATE");
    Scheduler s(host::updateClient(), {.startupLimit = 5s, .interval = 1h});
    s.app->startup(s.ctx);
    ASSERT_TRUE(s.waitForSession());
    // Shows that the empty list above came from the switch and not from a client that cannot reach
    // this relay.
    EXPECT_THAT((*relay)->httpRequests(), ElementsAre("/updates/manifest.json"));
    EXPECT_TRUE(s.waitForLog("update check: " + update::BaseURL((*relay)->url()) +
                             "/manifest.json: HTTP 404"));
  }
}

TEST(UpdateScheduler, SilentUpdateServerDelaysTheFirstConnectionByTheStartupLimitOnly) {
  // Takes connections and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the system picks a free one; getsockname below reads it back for
  // the URL.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The system completes connections into the backlog although accept is never called. The client
  // therefore connects, sends its request and waits for an answer that does not come.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ScopedEnv relayEnv("TARNU_RELAY", "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ScopedEnv noUpdate("TARNU_NO_UPDATE");

  constexpr auto kLimit = 400ms;
  Scheduler s(host::updateClient(), {.startupLimit = kLimit, .interval = 1h});
  auto start = std::chrono::steady_clock::now();
  s.app->startup(s.ctx);
  ASSERT_TRUE(s.waitForSession());
  // Measured to the moment the session was created, not to the end of the wait. The lower bound
  // proves that the check was waited for; the 5 s on top allow for a slow machine.
  auto delay = s.connectedAt - start;
  EXPECT_GE(delay, kLimit);
  EXPECT_LT(delay, kLimit + 5s);  // the limit, not the 600 s of a request
  EXPECT_TRUE(
      s.waitForLog("update check: Get \"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                   "/updates/manifest.json\": context deadline exceeded"));
  ::close(fd);
}

TEST(UpdateScheduler, PackagedProgramSaysOnceThatThePackageManagerUpdatesIt) {
  ScopedEnv noUpdate("TARNU_NO_UPDATE");
  auto fake = std::make_shared<FakeUpdater>();
  // Set before startup, as the very first attempt must find it.
  fake->packaged = true;
  Scheduler s(fake);
  s.app->startup(s.ctx);
  ASSERT_TRUE(s.waitForSession());
  EXPECT_TRUE(s.waitForLog(kPackageManagerUpdates));
  std::this_thread::sleep_for(200ms);  // several periodic intervals
  EXPECT_EQ(fake->count("check"), 0);
  // Reads the list directly while the controller may still log. Declared after s, the lock is
  // released before the destructor of s needs the mutex.
  std::lock_guard lock(s.mu);
  EXPECT_EQ(std::count(s.logs.begin(), s.logs.end(), std::string(kPackageManagerUpdates)), 1);
}

TEST(UpdateScheduler, LoopEndsWithTheApplication) {
  ScopedEnv noUpdate("TARNU_NO_UPDATE");
  auto fake = std::make_shared<FakeUpdater>();
  Scheduler s(fake);
  s.app->startup(s.ctx);
  ASSERT_TRUE(s.waitForSession());
  // Proves that the loop was running; without it a loop that never started would pass the
  // comparison below.
  ASSERT_TRUE(fake->waitForCount("check", 3));
  s.ctx->cancel();
  // Lets an attempt that was under way at the cancel finish, so that it is part of the first
  // count.
  std::this_thread::sleep_for(100ms);
  int after = fake->count("check");
  std::this_thread::sleep_for(200ms);  // several intervals
  EXPECT_EQ(fake->count("check"), after);
}

}  // namespace
}  // namespace tarnu::app
