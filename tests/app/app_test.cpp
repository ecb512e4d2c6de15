#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "agentcore/session.h"
#include "core/files.h"
#include "e2e/e2e.h"
#include "fakes.h"
#include "platform/linux/linux.h"
#include "relay/relay_server.h"
#include "support/platform_fake/fake_bridge.h"
#include "support/platform_fake/fake_desktop_actions.h"
#include "support/platform_fake/fake_system.h"
#include "support/scoped.h"
#include "version/version.h"

namespace tarnu::app {
namespace {

using platform::FakeSystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeShell;
using ::testing::IsEmpty;
using testing::ScriptedSession;
using namespace std::chrono_literals;

agentcore::State state(std::string phase, std::string code = "123456789") {
  agentcore::State s;
  s.phase = std::move(phase);
  if (s.phase == "ready" || s.phase == "active") s.code = std::move(code);
  if (s.phase == "active") s.op = "Anna";
  return s;
}

agentcore::Activity activity(std::string text) {
  agentcore::Activity a;
  a.time = core::Timestamp::now();
  a.op = "Anna";
  a.text = std::move(text);
  return a;
}

agentcore::ChatMsg chat(std::string from) {
  agentcore::ChatMsg m;
  m.time = core::Timestamp::now();
  m.from = from;
  m.name = from == "customer" ? "Sie" : "Anna";
  m.text = "Hallo";
  return m;
}

agentcore::Question accessQuestion() {
  agentcore::Question q;
  q.kind = "access";
  q.op = "Anna";
  q.sas = "123 456";
  return q;
}

// Expected shell calls of a full SetCompact on the 1440 x 900 screen.
const std::vector<std::string> kToCompact = {"size 360x204", "position 1064,576", "top true",
                                             "emit compact true"};
const std::vector<std::string> kToFull = {"size 440x660", "position 984,120", "top false",
                                          "emit compact false"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string stateEvent(const agentcore::State& s) {
  return "emit state " + core::dump(agentcore::toJson(s));
}

class Harness {
 public:
  Harness() {
    app = App::create({
        .shell = shell,
        .newSession =
            [this](const std::string& relay, std::shared_ptr<agentcore::UI> ui) {
              auto s = std::make_shared<ScriptedSession>(relay, std::move(ui));
              std::lock_guard lock(mu);
              sessions.push_back(s);
              return s;
            },
        .system = system,
        .permissionStatus = [] { return agentcore::Permissions{.screen = true, .control = false}; },
        .requestPermission =
            [this](const std::string& kind) {
              std::lock_guard lock(mu);
              requested.push_back(kind);
            },
        .actions = actions,
        .clearAutostart =
            [this] {
              std::lock_guard lock(mu);
              clears.push_back(sessions.size());
            },
    });
  }

  ~Harness() {
    ctx->cancel();
    for (auto& s : allSessions()) {
      s->Stop();
      EXPECT_TRUE(s->waitReturned());
    }
  }

  std::vector<std::shared_ptr<ScriptedSession>> allSessions() {
    std::lock_guard lock(mu);
    return sessions;
  }

  std::shared_ptr<ScriptedSession> lastSession() {
    std::lock_guard lock(mu);
    return sessions.empty() ? nullptr : sessions.back();
  }

  // Runs Ask on a thread of its own, as a session task would.
  std::thread ask(const core::ContextPtr& askCtx, bool& result) {
    return std::thread(
        [this, askCtx, &result] { result = app->ui()->Ask(askCtx, accessQuestion()); });
  }

  // The id of the question the page was shown.
  std::string openedQuestionId() {
    auto event = shell->waitFor("emit question {");
    if (!event) return "";
    auto json = core::parse(event->substr(std::string("emit question ").size()));
    return json ? json->value("id", "") : "";
  }

  std::vector<std::size_t> clears;  // sessions that existed at each removal of the resume entry
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  core::ContextPtr ctx = core::Context::withCancel(core::Context::background());
  std::shared_ptr<App> app;
  std::mutex mu;
  std::vector<std::shared_ptr<ScriptedSession>> sessions;
  std::vector<std::string> requested;
  std::shared_ptr<platform::FakeDesktopActions> actions =
      std::make_shared<platform::FakeDesktopActions>();
};

struct WindowModeCase {
  std::string name;
  std::vector<agentcore::State> before;  // reported first, their calls not checked
  std::function<void(App&)> action;
  std::vector<std::string> expected;
};

TEST(AppWindowMode, FollowsTheTable) {
  const agentcore::State active = state("active");
  agentcore::State viewing = active;
  viewing.viewing = true;
  const agentcore::State ready = state("ready");
  const agentcore::State ended = [] {
    agentcore::State s;
    s.phase = "ended";
    s.message = "Sitzung beendet.";
    return s;
  }();
  const agentcore::ChatMsg fromSupporter = chat("supporter");
  const agentcore::ChatMsg fromCustomer = chat("customer");
  const std::string supporterChat = "emit chat " + core::dump(agentcore::toJson(fromSupporter));

  std::vector<WindowModeCase> cases = {
      {"active without question compacts",
       {ready},
       [&](App& a) { a.OnState(active); },
       concat({{stateEvent(active)}, kToCompact})},
      {"repeated active leaves the window",
       {ready, active},
       [&](App& a) { a.OnState(viewing); },
       {stateEvent(viewing)}},
      {"leaving active for ready restores the full window",
       {active},
       [&](App& a) { a.OnState(ready); },
       concat({{stateEvent(ready)}, kToFull})},
      {"leaving active for ended restores the full window",
       {active},
       [&](App& a) { a.OnState(ended); },
       concat({{stateEvent(ended)}, kToFull})},
      {"ready after ready leaves the window",
       {ready},
       [&](App& a) { a.OnState(ready); },
       {stateEvent(ready)}},
      {"supporter chat enlarges the widget",
       {active},
       [&](App& a) { a.OnChat(fromSupporter); },
       concat({{supporterChat}, kToFull, {"unminimise", "show"}})},
      {"supporter chat in the full window only shows it",
       {ready},
       [&](App& a) { a.OnChat(fromSupporter); },
       {supporterChat, "unminimise", "show"}},
      {"customer chat causes no window action",
       {active},
       [&](App& a) { a.OnChat(fromCustomer); },
       {"emit chat " + core::dump(agentcore::toJson(fromCustomer))}},
      {"page asks for the widget", {ready}, [&](App& a) { a.SetCompact(true); }, kToCompact},
      {"page asks for the full window", {active}, [&](App& a) { a.SetCompact(false); }, kToFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& s : c.before) h.app->OnState(s);
    h.shell->take();
    c.action(*h.app);
    EXPECT_THAT(h.shell->take(), ElementsAreArray(c.expected));
  }
}

TEST(AppQuestion, AnswerTrueWithinTheDeadline) {
  Harness h;
  auto askCtx = core::Context::withTimeout(h.ctx, 110s);
  bool result = false;
  auto asking = h.ask(askCtx, result);
  std::string id = h.openedQuestionId();
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(h.app->GetSnapshot().question.has_value());
  h.app->Answer(id, true);
  asking.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(h.shell->calls().back(), "emit question:closed \"" + id + "\"");
  EXPECT_FALSE(h.app->GetSnapshot().question.has_value());
}

TEST(AppQuestion, QuestionEventCarriesQuestionFieldsAndDeadline) {
  Harness h;
  auto askCtx = core::Context::withTimeout(h.ctx, 110s);
  std::int64_t before = core::nowMillis();
  bool result = true;
  auto asking = h.ask(askCtx, result);
  auto event = h.shell->waitFor("emit question {");
  ASSERT_TRUE(event);
  auto json = core::parse(event->substr(std::string("emit question ").size()));
  ASSERT_TRUE(json);
  std::vector<std::string> keys;
  for (auto& [k, v] : json->items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "kind", "operator", "sas", "deadline"));
  EXPECT_EQ((*json)["kind"], "access");
  EXPECT_EQ((*json)["sas"], "123 456");
  std::int64_t deadline = (*json)["deadline"].get<std::int64_t>();
  EXPECT_GE(deadline, before + 110'000 - 1000);
  EXPECT_LE(deadline, core::nowMillis() + 110'000 + 1000);
  askCtx->cancel();
  asking.join();
  EXPECT_FALSE(result);
}

TEST(AppQuestion, DeadlineDeniesAndClosesTheSameQuestion) {
  Harness h;
  auto askCtx = core::Context::withTimeout(h.ctx, 200ms);
  bool result = true;
  auto asking = h.ask(askCtx, result);
  std::string id = h.openedQuestionId();
  asking.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(h.shell->waitFor("emit question:closed \"" + id + "\"", 0ms));
  EXPECT_FALSE(h.app->GetSnapshot().question.has_value());
}

TEST(AppQuestion, AnswerAfterCloseIsIgnored) {
  Harness h;
  bool first = false;
  auto asking = h.ask(core::Context::withTimeout(h.ctx, 110s), first);
  std::string oldId = h.openedQuestionId();
  h.app->Answer(oldId, false);
  asking.join();
  EXPECT_FALSE(first);
  h.shell->take();

  // A late "allow" for the closed question must not answer the next one.
  bool second = true;
  asking = h.ask(core::Context::withTimeout(h.ctx, 300ms), second);
  std::string newId = h.openedQuestionId();
  ASSERT_NE(newId, oldId);
  h.app->Answer(oldId, true);
  h.app->Answer("0000000000000000", true);
  asking.join();
  EXPECT_FALSE(second);
}

TEST(AppQuestion, SessionStopDenies) {
  Harness h;
  auto askCtx = core::Context::withTimeout(h.ctx, 110s);
  bool result = true;
  auto asking = h.ask(askCtx, result);
  h.openedQuestionId();
  h.ctx->cancel();
  asking.join();
  EXPECT_FALSE(result);
}

TEST(AppQuestion, QuestionInWidgetEnlargesAndWidgetReturns) {
  Harness h;
  h.app->OnState(state("active"));
  h.shell->take();
  bool result = false;
  auto asking = h.ask(core::Context::withTimeout(h.ctx, 110s), result);
  std::string id = h.openedQuestionId();
  auto opened = h.shell->take();
  ASSERT_FALSE(opened.empty());
  opened.pop_back();  // the question event itself
  EXPECT_THAT(opened, ElementsAreArray(concat({kToFull, {"unminimise", "show", "top true"}})));
  h.app->Answer(id, true);
  asking.join();
  EXPECT_THAT(h.shell->take(),
              ElementsAreArray(
                  concat({{"top false"}, kToCompact, {"emit question:closed \"" + id + "\""}})));
}

TEST(AppQuestion, AllowInFullWindowThenActiveCompacts) {
  Harness h;
  h.app->OnState(state("ready"));
  bool result = false;
  auto asking = h.ask(core::Context::withTimeout(h.ctx, 110s), result);
  std::string id = h.openedQuestionId();
  h.shell->take();
  h.app->Answer(id, true);
  asking.join();
  EXPECT_THAT(h.shell->take(), ElementsAre("top false", "emit question:closed \"" + id + "\""));
  h.app->OnState(state("active"));
  EXPECT_THAT(h.shell->take(),
              ElementsAreArray(concat({{stateEvent(state("active"))}, kToCompact})));
}

TEST(AppQuestion, ActiveDuringQuestionWaitsForItsEnd) {
  Harness h;
  h.app->OnState(state("ready"));
  bool result = false;
  auto asking = h.ask(core::Context::withTimeout(h.ctx, 110s), result);
  std::string id = h.openedQuestionId();
  h.shell->take();
  h.app->OnState(state("active"));
  EXPECT_THAT(h.shell->take(), ElementsAre(stateEvent(state("active"))));
  h.app->Answer(id, true);
  asking.join();
  EXPECT_THAT(h.shell->take(),
              ElementsAreArray(
                  concat({{"top false"}, kToCompact, {"emit question:closed \"" + id + "\""}})));
}

TEST(AppActivities, The201stLinePushesOutTheOldest) {
  Harness h;
  for (int i = 1; i <= 201; ++i) h.app->OnActivity(activity(std::to_string(i)));
  auto snapshot = h.app->GetSnapshot();
  ASSERT_EQ(snapshot.activities.size(), 200u);
  EXPECT_EQ(snapshot.activities.front().text, "2");
  EXPECT_EQ(snapshot.activities.back().text, "201");
  auto json = toJson(snapshot);
  EXPECT_EQ(json["activities"].size(), 200u);
  EXPECT_EQ(json["activities"][0]["text"], "2");
}

TEST(AppSnapshot, BeforeAnythingHasNullActivitiesAndQuestion) {
  Harness h;
  core::Json expected = {
      {"version", version::kVersion}, {"state", {{"phase", ""}}}, {"activities", nullptr},
      {"question", nullptr},          {"compact", false},         {"os", version::kOS}};
  EXPECT_EQ(core::dump(toJson(h.app->GetSnapshot())), core::dump(expected));
}

TEST(AppSnapshot, CopiesStateActivitiesAndMode) {
  Harness h;
  h.app->OnState(state("active"));
  h.app->OnActivity(activity("liest Systeminformationen"));
  auto snapshot = h.app->GetSnapshot();
  h.app->OnActivity(activity("later"));
  EXPECT_EQ(snapshot.state, state("active"));
  ASSERT_EQ(snapshot.activities.size(), 1u);
  EXPECT_TRUE(snapshot.compact);
  EXPECT_EQ(toJson(snapshot)["activities"][0]["text"], "liest Systeminformationen");
}

TEST(AppCopyCode, PutsTheCodeUnchanged) {
  Harness h;
  h.app->OnState(state("ready", "482913577"));
  h.shell->take();
  h.app->CopyCode();
  EXPECT_THAT(h.shell->take(), ElementsAre("clipboard 482913577"));
}

struct PlacementCase {
  std::string name;
  std::optional<std::vector<Screen>> screens;
  bool compact;
  std::optional<std::string> position;  // nothing: the window is not moved
};

TEST(AppPlacement, BottomRightOfTheWindowsScreen) {
  std::vector<PlacementCase> cases = {
      {"widget on 1440x900", std::vector<Screen>{{0, 0, 1440, 900, true}}, true,
       "position 1064,576"},
      {"full window on 1440x900", std::vector<Screen>{{0, 0, 1440, 900, true}}, false,
       "position 984,120"},
      {"full window on a screen under 780 high", std::vector<Screen>{{0, 0, 1440, 779, true}},
       false, std::nullopt},
      {"full window exactly fits 780 high", std::vector<Screen>{{0, 0, 1440, 780, true}}, false,
       "position 984,0"},
      {"screen too narrow", std::vector<Screen>{{0, 0, 370, 900, true}}, true, std::nullopt},
      {"the screen holding the window, not the first",
       std::vector<Screen>{{0, 0, 1920, 1080, false}, {1920, 0, 1440, 900, true}}, true,
       "position 2984,576"},
      {"no screen flagged: the first",
       std::vector<Screen>{{0, 0, 1440, 900, false}, {1440, 0, 1920, 1080, false}}, true,
       "position 1064,576"},
      {"screens unreadable", std::nullopt, true, std::nullopt},
      {"no screens", std::vector<Screen>{}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.shell->setScreens(c.screens);
    h.app->SetCompact(c.compact);
    std::vector<std::string> expected = {c.compact ? "size 360x204" : "size 440x660"};
    if (c.position) expected.push_back(*c.position);
    expected.push_back(c.compact ? "top true" : "top false");
    expected.push_back(c.compact ? "emit compact true" : "emit compact false");
    EXPECT_THAT(h.shell->take(), ElementsAreArray(expected));
  }
}

TEST(AppConnect, StartsANewSessionOnlyFromEmptyEndedAndError) {
  struct Case {
    std::string phase;
    bool newSession;
  };
  std::vector<Case> cases = {{"", true},        {"connecting", false}, {"ready", false},
                             {"active", false}, {"ended", true},       {"error", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("phase \"" + c.phase + "\"");
    Harness h;
    // Before the first session there is no phase at all.
    std::size_t before = 0;
    if (!c.phase.empty()) {
      h.app->startup(h.ctx);
      ASSERT_EQ(h.allSessions().size(), 1u);
      EXPECT_TRUE(h.lastSession()->waitRunning());
      h.app->OnState(state(c.phase));
      before = 1;
    }
    h.app->OnActivity(activity("old"));
    h.app->Connect();
    EXPECT_EQ(h.allSessions().size(), before + (c.newSession ? 1 : 0));
    EXPECT_EQ(h.app->GetSnapshot().activities.size(), c.newSession ? 0u : 1u);
    if (c.newSession) {
      EXPECT_TRUE(h.lastSession()->waitRunning());
    }
  }
}

// The new session reports "connecting" from a task of its own, a moment after Connect returns; a
// second Connect in that gap must not start a session nothing refers to any more.
TEST(AppConnect, SecondConnectBeforeTheSessionReportsStartsNothing) {
  Harness h;
  h.app->startup(h.ctx);
  ASSERT_TRUE(h.lastSession()->waitRunning());
  h.app->OnState(state("ended"));
  std::vector<std::thread> pages;
  for (int i = 0; i < 4; ++i) pages.emplace_back([&] { h.app->Connect(); });
  for (auto& t : pages) t.join();
  EXPECT_EQ(h.allSessions().size(), 2u);
  EXPECT_EQ(h.app->GetSnapshot().state.phase, "connecting");
  // The session's own reports take over from there.
  h.lastSession()->ui->OnState(state("error"));
  h.app->Connect();
  EXPECT_EQ(h.allSessions().size(), 3u);
}

TEST(AppConnect, UsesTheRelayFromTheEnvironment) {
  {
    Harness h;
    setenv("TARNU_RELAY", "ws://127.0.0.1:9/", 1);
    h.app->Connect();
    unsetenv("TARNU_RELAY");
    EXPECT_EQ(h.lastSession()->relay, "ws://127.0.0.1:9/");
  }
  {
    Harness h;
    setenv("TARNU_RELAY", "", 1);
    h.app->Connect();
    unsetenv("TARNU_RELAY");
    EXPECT_EQ(h.lastSession()->relay, version::kDefaultRelay);
  }
}

TEST(AppStartup, RemovesTheResumeEntryBeforeTheFirstSession) {
  Harness h;
  h.app->startup(h.ctx);
  std::lock_guard lock(h.mu);
  EXPECT_EQ(h.clears, std::vector<std::size_t>{0});
  EXPECT_EQ(h.sessions.size(), 1u);
}

TEST(AppConnect, SessionReportsReachThePage) {
  Harness h;
  h.app->startup(h.ctx);
  auto sess = h.lastSession();
  sess->ui->OnState(state("ready"));
  sess->ui->OnActivity(activity("verbunden"));
  EXPECT_EQ(h.app->GetSnapshot().state, state("ready"));
  EXPECT_TRUE(h.shell->waitFor("emit activity {", 0ms));
  auto chatUi = std::dynamic_pointer_cast<agentcore::ChatUI>(sess->ui);
  ASSERT_TRUE(chatUi);
  chatUi->OnChat(chat("customer"));
  EXPECT_TRUE(h.shell->waitFor("emit chat {", 0ms));
}

TEST(AppEnd, StopsTheSession) {
  Harness h;
  h.app->End();  // no session yet: nothing to stop
  h.app->startup(h.ctx);
  h.app->End();
  EXPECT_EQ(h.lastSession()->stops(), 1);
  EXPECT_TRUE(h.lastSession()->waitReturned());
}

TEST(AppSendChat, PassesTheSessionsError) {
  Harness h;
  EXPECT_TRUE(h.app->SendChat("ohne Sitzung"));
  h.app->startup(h.ctx);
  h.lastSession()->chatError = "keine aktive Sitzung";
  auto r = h.app->SendChat("Hallo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "keine aktive Sitzung");
  EXPECT_THAT(h.lastSession()->chats(), ElementsAre("Hallo"));
}

TEST(AppShutdown, WithoutSessionReturnsAtOnce) {
  Harness h;
  auto start = std::chrono::steady_clock::now();
  h.app->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kShutdownGrace / 2);
}

TEST(AppShutdown, WithSessionStopsItAndWaits) {
  Harness h;
  h.app->startup(h.ctx);
  auto start = std::chrono::steady_clock::now();
  h.app->shutdown();
  EXPECT_GE(std::chrono::steady_clock::now() - start, kShutdownGrace);
  EXPECT_EQ(h.lastSession()->stops(), 1);
  EXPECT_THAT(h.lastSession()->exitPatience(), ElementsAre(kConsentClearLimit));
}

// Holds the identity folder's lock, which every write of the identity file takes first: the
// file system stands still for the writer until release().
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    locked_ = fd_.valid() && ::flock(fd_.get(), LOCK_EX) == 0;
  }
  bool locked() const { return locked_; }
  void release() { fd_ = core::UniqueFd(); }

 private:
  core::UniqueFd fd_;
  bool locked_ = false;
};

// The controller over a real session against the development relay, with Anna's access granted
// and remembered in a private identity folder: what closing the window leaves on disk.
class AppCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = relay::RelayServer::start({});
    ASSERT_TRUE(started) << started.error().message;
    relay_ = std::move(*started);
    app_ = App::create({
        .shell = shell_,
        .newSession =
            [this](const std::string&, std::shared_ptr<agentcore::UI> ui) {
              agentcore::SessionEnv e{platform::linuxSystem(), bridge_, actions_, dir_.path()};
              return agentcore::Session::New(relay_->url() + "/", std::move(ui), e);
            },
        .system = system_,
        .permissionStatus = [] { return agentcore::Permissions{.screen = true, .control = true}; },
        .requestPermission = [](const std::string&) {},
        .actions = actions_,
    });
    app_->startup(ctx_);
    auto link = relay_->nextAgent(core::Context::withTimeout(core::Context::background(), 20s));
    ASSERT_TRUE(link) << "no agent connected";
    ASSERT_TRUE(waitForPhase("ready"));
    // Anna's claim as consoles send it: her key promised, then shown.
    const auto keys = *e2e::NewKeyPair();
    protocol::Message claim;
    claim.type = "claim_request";
    claim.id = "c1";
    claim.op = "Anna";
    claim.keyCommit = *e2e::KeyCommitment(keys.Public(), claim.op);
    ASSERT_TRUE((*link)->send(claim));
    protocol::Message reveal;
    reveal.type = "claim_reveal";
    reveal.id = claim.id;
    reveal.key = keys.Public();
    ASSERT_TRUE((*link)->send(reveal));
    auto question = shell_->waitFor("emit question {", 20s);
    ASSERT_TRUE(question);
    auto event = core::parse(question->substr(std::string("emit question ").size()));
    ASSERT_TRUE(event);
    app_->Answer(event->value("id", ""), true);
    ASSERT_TRUE(waitForPhase("active"));
    ASSERT_EQ(consentOperator(), "Anna");
  }
  void TearDown() override {
    if (!app_) return;
    // The session goes on after the close (its bye, the end of the connection); it ends before
    // what it uses does, also when the test did not get as far as the close.
    app_->End();
    EXPECT_TRUE(waitForPhase("ended"));
    ctx_->cancel();
    relay_.reset();
  }

  bool waitForPhase(const std::string& phase) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (app_->GetSnapshot().state.phase != phase) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::string consentOperator() const {
    auto text = core::readWholeFile(dir_.path() + "/agent.json");
    if (!text) return "<unreadable>";
    auto json = core::parse(*text);
    return json ? json->value("consent_operator", "") : "<unreadable>";
  }

  tarnu::testing::TempDir dir_{"tarnu-app-close"};
  std::unique_ptr<relay::RelayServer> relay_;
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  std::shared_ptr<FakeSystem> system_ = std::make_shared<FakeSystem>();
  std::shared_ptr<platform::FakeBridge> bridge_ = std::make_shared<platform::FakeBridge>();
  std::shared_ptr<platform::FakeDesktopActions> actions_ =
      std::make_shared<platform::FakeDesktopActions>();
  core::ContextPtr ctx_ = core::Context::withCancel(core::Context::background());
  std::shared_ptr<App> app_;
};

// A slow home folder: the consent's write takes longer than the moment the bye gets.
TEST_F(AppCloseTest, TheConsentIsGoneFromTheFileWhenTheCloseReturns) {
  FolderLock slow(dir_.path());
  ASSERT_TRUE(slow.locked());
  auto released = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(kConsentClearLimit / 2);
    slow.release();
  });
  app_->shutdown();
  EXPECT_EQ(consentOperator(), "") << "the next start would resume without asking";
  released.wait();
}

TEST_F(AppCloseTest, AHungFileSystemHoldsTheCloseUpAboutTwoSecondsAtMost) {
  FolderLock hung(dir_.path());
  ASSERT_TRUE(hung.locked());
  const auto begun = std::chrono::steady_clock::now();
  app_->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, kConsentClearLimit + kShutdownGrace + 2s);
  hung.release();
  EXPECT_TRUE(waitForPhase("ended"));
  EXPECT_EQ(consentOperator(), "");
}

TEST(AppLifetime, SessionOutlivingTheControllerReportsIntoNothing) {
  std::shared_ptr<agentcore::UI> ui;
  {
    Harness h;
    ui = h.app->ui();
    h.app.reset();
  }
  ui->OnState(state("ready"));
  EXPECT_FALSE(
      ui->Ask(core::Context::withTimeout(core::Context::background(), 1s), accessQuestion()));
}

}  // namespace
}  // namespace tarnu::app
