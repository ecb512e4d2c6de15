#include "app/app.h"

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "core/encoding.h"
#include "core/time.h"
#include "version/version.h"

namespace tarnu::app {

namespace {

constexpr const char* kPhaseConnecting = "connecting";
constexpr const char* kPhaseReady = "ready";
constexpr const char* kPhaseActive = "active";
constexpr const char* kFromSupporter = "supporter";
constexpr std::size_t kQuestionIdBytes = 8;

// Hands the session's reports to the controller while it exists.
class UiForwarder final : public agentcore::UI, public agentcore::ChatUI {
 public:
  explicit UiForwarder(std::weak_ptr<App> app) : app_(std::move(app)) {}

  bool Ask(const core::ContextPtr& ctx, const agentcore::Question& q) override {
    auto app = app_.lock();
    return app && app->Ask(ctx, q);
  }
  void OnActivity(const agentcore::Activity& a) override {
    if (auto app = app_.lock()) app->OnActivity(a);
  }
  void OnState(const agentcore::State& st) override {
    if (auto app = app_.lock()) app->OnState(st);
  }
  void OnChat(const agentcore::ChatMsg& m) override {
    if (auto app = app_.lock()) app->OnChat(m);
  }

 private:
  std::weak_ptr<App> app_;
};

// The question's deadline on the wall clock, which is what the page counts down to.
std::int64_t deadlineMillis(const core::ContextPtr& ctx) {
  auto deadline = ctx->deadline();
  if (!deadline) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                    core::Context::Clock::now());
  return core::nowMillis() + left.count();
}

uipipe::Msg pipeMessage(std::string type, std::string text = "") {
  uipipe::Msg m;
  m.t = std::move(type);
  m.text = std::move(text);
  return m;
}

}  // namespace

// Room for exactly one answer. Whichever comes first, the answer or the end of the question's
// context, decides; putting an answer never blocks.
class App::AnswerSignal {
 public:
  void put(bool allow) {
    std::lock_guard lock(mu_);
    if (!value_ && !ended_) value_ = allow;
    cv_.notify_all();
  }

  // The answer, or false when ctx ends first.
  bool wait(const core::ContextPtr& ctx) {
    auto registration = ctx->onCancel([this] {
      std::lock_guard lock(mu_);
      if (!value_) ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return value_ || ended_; });
    return value_.value_or(false);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> value_;
  bool ended_ = false;
};

core::Json toJson(const QuestionEvent& e) {
  core::Json j;
  j["id"] = e.id;
  j.update(agentcore::toJson(e.question));
  j["deadline"] = e.deadline;
  return j;
}

core::Json toJson(const Snapshot& s) {
  core::Json j;
  j["version"] = s.version;
  j["state"] = agentcore::toJson(s.state);
  j["activities"] = core::listOrNull(
      s.activities, [](const agentcore::Activity& a) { return agentcore::toJson(a); });
  j["question"] = s.question ? toJson(*s.question) : core::Json(nullptr);
  j["compact"] = s.compact;
  j["os"] = s.os;
  return j;
}

std::string relayURL() {
  const char* relay = std::getenv("TARNU_RELAY");
  if (relay && *relay) return relay;
  return version::kDefaultRelay;
}

std::shared_ptr<App> App::create(AppDeps deps) {
  std::shared_ptr<App> app(new App(std::move(deps)));
  app->ui_ = std::make_shared<UiForwarder>(app);
  return app;
}

App::App(AppDeps deps) : deps_(std::move(deps)) {}

std::string App::phase() {
  std::lock_guard lock(mu_);
  return state_.phase;
}

std::shared_ptr<agentcore::SessionControl> App::session() {
  std::lock_guard lock(mu_);
  return sess_;
}

void App::Connect() {
  std::shared_ptr<agentcore::SessionControl> sess;
  core::ContextPtr ctx;
  {
    std::lock_guard lock(mu_);
    if (pipe_) return;
    const std::string& ph = state_.phase;
    bool live = ph == kPhaseReady || ph == kPhaseActive || ph == kPhaseConnecting;
    if (sess_ && !sessReturned_ && live) return;
    activities_.clear();
    sess = deps_.newSession(relayURL(), ui_);
    sess_ = sess;
    sessReturned_ = false;
    // The session reports "connecting" only once its task runs; until then this one counts as
    // live, so a second Connect in that gap does not start a session nothing could stop.
    state_ = agentcore::State{};
    state_.phase = kPhaseConnecting;
    ctx = ctx_;
  }
  // The session reports its end through OnState; the returned error adds nothing.
  std::thread([weak = weak_from_this(), sess, ctx] {
    (void)sess->Run(ctx);
    if (auto self = weak.lock()) self->sessionReturned(sess);
  }).detach();
}

void App::sessionReturned(const std::shared_ptr<agentcore::SessionControl>& sess) {
  std::lock_guard lock(mu_);
  if (sess_ != sess) return;
  sessReturned_ = true;
  sessCv_.notify_all();
}

void App::endAndWait() {
  End();
  std::unique_lock lock(mu_);
  sessCv_.wait_for(lock, kSessionEndLimit, [this] { return !sess_ || sessReturned_; });
}

void App::End() {
  if (pipeSend(pipeMessage("end"))) return;
  if (auto sess = session()) sess->Stop();
}

core::ContextPtr App::context() {
  std::lock_guard lock(mu_);
  return ctx_;
}

void App::startup(const core::ContextPtr& ctx) {
  if (deps_.clearAutostart) deps_.clearAutostart();  // before anything connects
  {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
  }
  if (!deps_.updater) {
    Connect();
    return;
  }
  std::thread([self = shared_from_this()] { self->startupTask(); }).detach();
}

void App::startupTask() {
  UpdateHost host{
      .updater = deps_.updater,
      .timings = deps_.updateTimings,
      .relay = relayURL(),
      .shell = deps_.shell,
      .busy =
          [this] {
            std::lock_guard lock(mu_);
            return state_.phase == kPhaseActive || question_ != nullptr;
          },
      .end = [this] { endAndWait(); },
      .resume = [this] { Connect(); },
      .log = deps_.log,
  };
  core::ContextPtr ctx = context();
  forgetPrevious(host);
  if (leftToPackageManager(host)) {
    Connect();
    return;
  }
  if (tryUpdate(ctx, host, host.timings.startupLimit)) return;
  Connect();
  updateLoop(ctx, host);
}

void App::shutdown() {
  if (pipeSend(pipeMessage("end"))) {
    std::this_thread::sleep_for(kShutdownGrace);
    return;
  }
  auto sess = session();
  if (!sess) return;
  // The consent leaves the file before the process ends, so that the next start asks again; then
  // the session has its moment to say goodbye.
  (void)sess->StopBeforeExit(kConsentClearLimit);
  std::this_thread::sleep_for(kShutdownGrace);
}

void App::OnState(const agentcore::State& st) {
  std::string previous;
  bool questionOpen;
  {
    std::lock_guard lock(mu_);
    previous = state_.phase;
    state_ = st;
    questionOpen = question_ != nullptr;
  }
  deps_.shell->emit("state", agentcore::toJson(st));
  bool active = st.phase == kPhaseActive;
  bool wasActive = previous == kPhaseActive;
  // A repeated "active" (flags changed) leaves the window alone; so does "active" during a
  // question, whose end compacts the window itself.
  if (active && !wasActive && !questionOpen) {
    SetCompact(true);
  } else if (!active && wasActive) {
    SetCompact(false);
  }
}

void App::OnActivity(const agentcore::Activity& a) {
  {
    std::lock_guard lock(mu_);
    activities_.push_back(a);
    while (activities_.size() > kMaxActivities) activities_.pop_front();
  }
  deps_.shell->emit("activity", agentcore::toJson(a));
}

void App::OnChat(const agentcore::ChatMsg& m) {
  deps_.shell->emit("chat", agentcore::toJson(m));
  if (m.from != kFromSupporter) return;
  bool compact;
  {
    std::lock_guard lock(mu_);
    compact = compact_;
  }
  if (compact) SetCompact(false);
  deps_.shell->unminimise();
  deps_.shell->show();
}

bool App::Ask(const core::ContextPtr& ctx, const agentcore::Question& q) {
  auto signal = std::make_shared<AnswerSignal>();
  auto event = std::make_shared<const QuestionEvent>(
      QuestionEvent{core::randomHex(kQuestionIdBytes), q, deadlineMillis(ctx)});
  bool compact;
  {
    std::lock_guard lock(mu_);
    pending_[event->id] = signal;
    question_ = event;
    compact = compact_;
  }
  if (compact) SetCompact(false);
  Shell& shell = *deps_.shell;
  shell.unminimise();
  shell.show();
  shell.setAlwaysOnTop(true);
  shell.emit("question", toJson(*event));

  bool allow = signal->wait(ctx);

  shell.setAlwaysOnTop(false);
  if (phase() == kPhaseActive) SetCompact(true);
  {
    std::lock_guard lock(mu_);
    pending_.erase(event->id);
    if (question_ == event) question_.reset();
  }
  shell.emit("question:closed", event->id);
  return allow;
}

void App::Answer(const std::string& id, bool allow) {
  std::shared_ptr<AnswerSignal> signal;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    signal = it->second;
    pending_.erase(it);
  }
  signal->put(allow);
}

core::Result<> App::SendChat(const std::string& text) {
  if (pipeSend(pipeMessage("chat", text))) return {};
  if (auto sess = session()) return sess->SendChat(text);
  return {};
}

Snapshot App::GetSnapshot() {
  std::lock_guard lock(mu_);
  Snapshot s;
  s.version = version::kVersion;
  s.state = state_;
  s.activities.assign(activities_.begin(), activities_.end());
  if (question_) s.question = *question_;
  s.compact = compact_;
  s.os = version::kOS;
  return s;
}

void App::CopyCode() {
  std::string code;
  {
    std::lock_guard lock(mu_);
    code = state_.code;
  }
  deps_.shell->setClipboardText(code);
}

void App::SetCompact(bool on) {
  {
    std::lock_guard lock(mu_);
    compact_ = on;
  }
  int width = on ? kCompactWidth : kFullWidth;
  int height = on ? kCompactHeight : kFullHeight;
  deps_.shell->setSize(width, height);
  placeBottomRight(width, height);
  deps_.shell->setAlwaysOnTop(on);
  deps_.shell->emit("compact", on);
}

void App::placeBottomRight(int width, int height) {
  auto screens = deps_.shell->screens();
  if (!screens || screens->empty()) return;
  const Screen* screen = &screens->front();
  for (const Screen& s : *screens) {
    if (s.current) {
      screen = &s;
      break;
    }
  }
  int x = screen->width - width - kMarginRight;
  int y = screen->height - height - kMarginBottom;
  if (x < 0 || y < 0) return;
  deps_.shell->setPosition(screen->x + x, screen->y + y);
}

void App::Minimise() { deps_.shell->minimise(); }

void App::Quit() { deps_.shell->quit(); }

core::Json App::Permissions() {
  agentcore::Permissions p = deps_.permissionStatus();
  return {{"screen", p.screen}, {"control", p.control}};
}

void App::OpenPrivacy(const std::string& which) {
  deps_.requestPermission(which);
  deps_.actions->openPrivacySettings(which);
}

void App::Relaunch() {
  std::string exe = deps_.system->executablePath();
  if (exe.empty()) return;
  deps_.actions->relaunch(exe);
  deps_.shell->quit();
}

bool App::IsElevated() const { return deps_.system->effectiveUid() == 0; }

core::Json App::AdminStatus() {
  bool service;
  {
    std::lock_guard lock(mu_);
    service = pipe_ != nullptr;
  }
  return {{"os", version::kOS}, {"elevated", service || IsElevated()}, {"service", service}};
}

core::Result<> App::RelaunchAdmin() { return core::fail("auf macOS nicht nötig"); }

core::Json App::ServiceStatus() {
  bool service;
  {
    std::lock_guard lock(mu_);
    service = pipe_ != nullptr;
  }
  return {{"os", version::kOS},
          {"installed", false},
          {"active", service},
          {"canInstall", IsElevated()}};
}

core::Result<> App::InstallService() { return core::fail("nur unter Windows"); }

core::Result<> App::UninstallService() { return core::fail("nur unter Windows"); }

bool App::pipeSend(const uipipe::Msg& msg) {
  std::lock_guard lock(mu_);
  if (!pipe_) return false;
  *pipe_ << core::dump(uipipe::toJson(msg)) << '\n' << std::flush;
  return pipe_->good();
}

}  // namespace tarnu::app
