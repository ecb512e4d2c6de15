#include "agentcore/session.h"

#include <future>
#include <thread>

#include "agentcore/access.h"
#include "agentcore/capture.h"
#include "agentcore/stream.h"
#include "core/encoding.h"
#include "version/version.h"

namespace tarnu::agentcore {

using core::ContextPtr;
using core::Result;
using protocol::Message;

namespace {

constexpr const char* kConnectPath = "/agent/connect";
constexpr std::uint16_t kCloseNormal = 1000;

constexpr const char* kTextConnectFailed =
    "Verbindung zum Tarnu-Server fehlgeschlagen. Bitte Internetverbindung prüfen.";
constexpr const char* kTextHelloFailed = "Verbindungsfehler.";
constexpr const char* kTextUnexpectedReply = "Unerwartete Antwort vom Server.";
constexpr const char* kTextDisconnected = "Verbindung getrennt.";
constexpr const char* kTextEnded = "Sitzung beendet.";

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

Message typedMessage(const char* type) {
  Message m;
  m.type = type;
  return m;
}

std::shared_ptr<Session> Session::New(const std::string& relay, std::shared_ptr<UI> ui,
                                      SessionEnv env) {
  return std::make_shared<Session>(Private{}, relay, std::move(ui), std::move(env));
}

Session::Session(Private, const std::string& relay, std::shared_ptr<UI> ui, SessionEnv env)
    : relay_(trimTrailingSlashes(relay)),
      ui_(std::move(ui)),
      env_(std::move(env)),
      store_(env_.system, env_.dataDir),
      saver_(store_, env_.timings.identitySave),
      captures_(
          std::make_shared<CaptureHub>(Screen{env_.bridge, env_.system->tempDir(), env_.actions})),
      failedClaims_(FailedClaims::Limits{.firstPause = env_.timings.claimPause,
                                         .longestPause = env_.timings.claimPauseLimit}),
      stop_(core::Context::withCancel(core::Context::background())) {}

void Session::Stop() {
  std::call_once(stopOnce_, [this] { stop_->cancel(); });
}

bool Session::StopBeforeExit(std::chrono::milliseconds patience) {
  Stop();  // from here on no answer grants a consent again
  // The consent leaves the file here as well, whether or not a connection runs, and this waits
  // only for that: the bye and the end of the connection may take longer than the process has,
  // and its next start must ask again. On a thread of its own, so that a hung file system costs
  // no more than `patience`.
  auto cleared = std::make_shared<std::promise<void>>();
  auto written = cleared->get_future();
  std::thread([self = shared_from_this(), cleared] {
    self->clearConsent();
    cleared->set_value();
  }).detach();
  return written.wait_for(patience) == std::future_status::ready;
}

protocol::Hello Session::hello() const {
  protocol::Hello h;
  h.hostname = env_.system->hostName();
  h.os = version::kOS;
  h.arch = version::kArch;
  h.user = env_.system->userName();
  h.admin = env_.system->effectiveUid() == 0 ? "yes" : "prompt";
  h.version = version::kVersion;
  return h;
}

Result<> Session::Run(const ContextPtr& ctx) {
  auto self = shared_from_this();  // tasks never see the session go away under them
  auto c = core::Context::withCancel(ctx);
  tasks_.spawn([self, c] { self->stopWatcher(c); });
  auto result = runConnection(c);
  c->cancel();
  tasks_.wait();         // every access has ended and closed what it held
  (void)saver_.flush();  // the next connection starts from what was saved
  if (final_) ui_->OnState(*final_);
  return result;
}

Result<> Session::runConnection(const ContextPtr& c) {
  ui_->OnState(State{.phase = "connecting"});

  std::shared_ptr<protocol::RelayConnection> conn;
  {
    auto dialCtx = core::Context::withTimeout(c, env_.timings.connectTimeout);
    auto dialed = protocol::RelayConnection::dial(dialCtx, relay_ + kConnectPath);
    dialCtx->cancel();
    if (!dialed) return fail(kTextConnectFailed, dialed.error());
    conn = *dialed;
  }
  conn->setReadLimit(protocol::RelayConnection::kReadLimit);
  {
    std::lock_guard lock(mu_);
    conn_ = conn;
  }
  // From here on every way out ends the access and drops the connection.
  struct Cleanup {
    Session* s;
    std::shared_ptr<protocol::RelayConnection> conn;
    ContextPtr c;
    ~Cleanup() {
      s->endAccess();
      conn->closeNow();
      c->cancel();
    }
  } cleanup{this, conn, c};

  auto self = shared_from_this();
  tasks_.spawn([self, c, conn] { self->keepAlive(c, conn); });
  tasks_.spawn([self, c] { self->viewWatchdog(c); });

  Message hi = typedMessage(protocol::msg::kHello);
  auto loaded = store_.loadIdentity();
  {
    std::lock_guard lock(mu_);
    id_ = std::move(loaded);
    idLoaded_ = true;
    hi.hello = hello();
    hi.hello->code = id_.code;
    hi.hello->secret = id_.secret;
  }
  if (auto sent = send(c, hi); !sent) return fail(kTextHelloFailed, sent.error());

  auto first = conn->read(c);
  if (!first) return fail(kTextUnexpectedReply, first.error());
  if (first->type != protocol::msg::kWelcome) return fail(kTextUnexpectedReply);
  handleWelcome(c, *first);

  Result<Message> next;
  while ((next = conn->read(c))) {
    const Message& m = *next;
    if (m.type == protocol::msg::kRelease) {
      handleRelease();
    } else if (m.type == protocol::msg::kClaimRequest) {
      admitClaim(c, m);
    } else if (m.type == protocol::msg::kClaimReveal) {
      reveals_.deliver(m.id, m.key);
    } else if (m.type == protocol::msg::kExec) {
      admitExec(c, m);
    }
  }
  return finish(c, *conn, next);
}

Result<> Session::finish(const ContextPtr& c, protocol::RelayConnection& conn,
                         const Result<Message>& lastRead) {
  if (!c->done()) return fail(kTextDisconnected, lastRead.error());
  clearConsent();
  auto byeCtx = core::Context::withTimeout(core::Context::background(), env_.timings.byeTimeout);
  (void)send(byeCtx, typedMessage(protocol::msg::kBye));
  (void)conn.close(byeCtx, kCloseNormal, "bye");
  final_ = State{.phase = "ended", .message = kTextEnded};
  return {};
}

void Session::handleWelcome(const ContextPtr& c, const Message& welcome) {
  std::string code;
  bool resumed;
  {
    std::lock_guard lock(mu_);
    code_ = welcome.code;
    id_.code = welcome.code;
    code = code_;
    resumed = resumeLocked(c, welcome.op);
    if (!resumed) id_.clearConsent();
    saver_.save(id_);
  }
  (void)saver_.flush();  // the code shown is the code a restart finds
  if (!resumed) {
    ui_->OnState(State{.phase = "ready", .code = code});
    return;
  }
  ui_->OnState(snapshot());
  ui_->OnActivity(Activity{core::Timestamp::now(), welcome.op, "Verbindung wiederhergestellt", ""});
}

void Session::handleRelease() {
  std::string op, code;
  {
    std::lock_guard lock(mu_);
    if (access_) op = access_->op();
    code = code_;
  }
  clearConsent();
  if (op.empty()) return;
  ui_->OnActivity(Activity{core::Timestamp::now(), op, "hat die Sitzung beendet", ""});
  ui_->OnState(State{.phase = "ready", .code = code});
}

void Session::stopWatcher(const ContextPtr& c) {
  // Wakes on whichever ends first: the connection context or the stop signal.
  auto wake = core::Context::withCancel(c);
  auto onStop = stop_->onCancel([wake] { wake->cancel(); });
  wake->wait();
  if (c->done()) return;
  clearConsent();
  if (auto conn = connection()) {
    auto byeCtx = core::Context::withTimeout(core::Context::background(), env_.timings.byeTimeout);
    // The bye waits behind a reply under way, which a relay that stopped reading holds for good:
    // when the bye's time is up the connection ends as stopped, and that write with it.
    auto end = byeCtx->onCancel([c] { c->cancel(); });
    (void)send(byeCtx, typedMessage(protocol::msg::kBye));
  }
  c->cancel();
}

void Session::keepAlive(const ContextPtr& c, std::shared_ptr<protocol::RelayConnection> conn) {
  while (!c->waitFor(env_.timings.keepAliveInterval)) {
    auto pingCtx = core::Context::withTimeout(c, env_.timings.pingTimeout);
    auto answered = conn->ping(pingCtx);
    pingCtx->cancel();
    if (answered) continue;
    if (!c->done()) conn->closeNow();
    return;
  }
}

Result<> Session::send(const ContextPtr& ctx, const Message& m) {
  auto conn = connection();
  if (!conn) return core::fail("not connected");
  std::lock_guard lock(wmu_);
  return conn->write(ctx, m);
}

Result<> Session::fail(const std::string& text, std::optional<core::Error> err) {
  final_ = State{.phase = "error", .message = text};
  return std::unexpected(err ? *err : core::Error{text});
}

std::shared_ptr<protocol::RelayConnection> Session::connection() {
  std::lock_guard lock(mu_);
  return conn_;
}

State Session::stateLocked() const {
  State s;
  s.phase = access_ ? "active" : "ready";
  s.code = code_;
  if (access_) {
    s.op = access_->op();
    s.since = access_->since();
    s.sas = access_->crypto()->SAS();
    s.viewing = access_->presence()->viewing();
    s.control = access_->presence()->controlling();
    s.locked = access_->locked();
  }
  return s;
}

State Session::snapshot() {
  std::lock_guard lock(mu_);
  return stateLocked();
}

void Session::emitState() { ui_->OnState(snapshot()); }

core::Result<> Session::SendChat(const std::string& text) {
  auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t\n\r\f\v");
  ChatMsg line;
  {
    std::lock_guard lock(mu_);
    if (!access_) return core::fail("keine aktive Sitzung");
    line = ChatMsg{core::Timestamp::now(), "customer", "Sie",
                   core::cutAtCharBoundary(text.substr(first, last - first + 1), kChatLimit)};
    access_->postChat(line);
  }
  showChat(line);
  return {};
}

void Session::showChat(const ChatMsg& line) {
  if (auto* chat = dynamic_cast<ChatUI*>(ui_.get())) chat->OnChat(line);
}

}  // namespace tarnu::agentcore
