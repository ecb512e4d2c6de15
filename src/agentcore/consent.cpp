// Claims and consent: the access question, the grant, its resume on a new connection, its renewal
// while the supporter stays, and its end.
#include "agentcore/access.h"
#include "agentcore/permissions.h"
#include "agentcore/presence.h"
#include "agentcore/reboot.h"
#include "agentcore/session.h"

namespace tarnu::agentcore {

using core::ContextPtr;
using protocol::Message;

namespace {

bool holdsConsent(const Identity& id) {
  return !id.consentOp.empty() || !id.consentUntil.isZero() || !id.e2e.empty();
}

}  // namespace

void Session::admitClaim(const ContextPtr& c, const Message& m) {
  const bool committed = !m.keyCommit.empty();
  const std::string& claimKey = committed ? m.keyCommit : m.key;
  auto claim = core::Context::withCancel(c);
  bool admitted;
  {
    std::lock_guard lock(mu_);
    // One question open and a few waiting; a repeat of a waiting claim asks nothing new. A
    // committed claim waits for its reveal from here on, so a reveal right behind it is kept.
    admitted = claimKeys_.size() < kClaimLimit && !claimKeys_.contains(claimKey) &&
               (!committed || (failedClaims_.admits(FailedClaims::Clock::now(), revealing_) &&
                               reveals_.expect(m.id, claim)));
    if (admitted) claimKeys_.insert(claimKey);
    if (admitted && committed) ++revealing_;
  }
  if (!admitted) {
    Message refusal = typedMessage(protocol::msg::kClaimResponse);
    refusal.id = m.id;
    (void)send(c, refusal);
    return;
  }
  tasks_.spawn([self = shared_from_this(), c, claim, m, claimKey] {
    self->handleClaim(c, claim, m);
    self->reveals_.forget(m.id);
    claim->cancel();
    std::lock_guard lock(self->mu_);
    self->claimKeys_.erase(claimKey);
  });
}

std::optional<std::string> Session::revealedKey(const ContextPtr& c, const Message& msg,
                                                const e2e::KeyPair& own) {
  Message shown = typedMessage(protocol::msg::kClaimKey);
  shown.id = msg.id;
  shown.key = own.Public();
  if (!send(c, shown)) return std::nullopt;
  auto key = reveals_.await(msg.id, env_.timings.revealTimeout);
  if (!key || !e2e::MatchesCommitment(msg.keyCommit, *key, msg.op)) return std::nullopt;
  return key;
}

namespace {

// "30 Sekunden", "2 Minuten": how long new claims are refused, as the person reads it.
std::string pauseText(std::chrono::milliseconds pause) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(pause).count();
  if (seconds == 1) return "1 Sekunde";
  if (seconds < 120) return std::to_string(seconds) + " Sekunden";
  return std::to_string((seconds + 59) / 60) + " Minuten";
}

}  // namespace

void Session::revealEnded(bool failed) {
  std::chrono::milliseconds pause{0};
  {
    std::lock_guard lock(mu_);
    --revealing_;
    if (failed) pause = failedClaims_.failed(FailedClaims::Clock::now());
  }
  if (pause.count() == 0) return;
  ui_->OnActivity(Activity{core::Timestamp::now(), "", "Verbindungsversuche fehlgeschlagen",
                           "Neue Anfragen werden " + pauseText(pause) + " lang abgewiesen."});
}

void Session::handleClaim(const ContextPtr& c, const ContextPtr& claim, const Message& msg) {
  Message response = typedMessage(protocol::msg::kClaimResponse);
  response.id = msg.id;
  const bool committed = !msg.keyCommit.empty();
  auto pair = e2e::NewKeyPair();
  std::optional<std::string> consoleKey;
  if (committed) {
    if (pair) consoleKey = revealedKey(c, msg, *pair);
    revealEnded(/*failed=*/pair && !consoleKey);
  } else if (pair && !msg.key.empty() && env_.allowPlainClaims) {
    consoleKey = msg.key;
  }
  if (!consoleKey) {
    (void)send(c, response);
    return;
  }
  std::string code;
  {
    std::lock_guard lock(mu_);
    code = code_;
  }
  auto crypto = e2e::Derive(*pair, *consoleKey, *consoleKey, pair->Public(), code, false);
  if (!crypto) {
    (void)send(c, response);
    return;
  }
  const std::string sas = (*crypto)->SAS();
  bool allowed = !claim->done() &&
                 ask(claim, env_.timings.askTimeout,
                     Question{.kind = "access", .op = msg.op, .sas = sas, .committed = committed});
  const auto now = core::Timestamp::now();
  // A second reveal while the customer decided: someone else speaks for this console.
  allowed = allowed && !claim->done() && grant(c, msg.op, *crypto, now);
  if (allowed) {
    (void)saver_.flush();  // what a resume after a crash needs, before the supporter goes on
    ui_->OnState(State{
        .phase = "active", .code = code, .op = msg.op, .since = now.unixMillis(), .sas = sas});
    ui_->OnActivity(Activity{core::Timestamp::now(), msg.op, "Zugriff erlaubt",
                             "Ende-zu-Ende verschlüsselt · Sicherheitscode " + sas});
    if (auto missing = preparePermissions(*env_.bridge, true, true)) {
      ui_->OnActivity(
          Activity{core::Timestamp::now(), msg.op, "macOS-Freigabe fehlt", missing->message});
    }
    response.allowed = true;
    response.key = pair->Public();
  } else {
    ui_->OnActivity(Activity{core::Timestamp::now(), msg.op, "Zugriff abgelehnt", ""});
  }
  (void)send(c, response);
}

bool Session::ask(const ContextPtr& ctx, std::chrono::milliseconds timeout, Question q) {
  std::lock_guard turn(askMu_);
  // Who holds access now, on our turn: a question answered before ours may have changed it.
  if (q.kind == "access") q.notice = replacementNotice(q.op);
  auto question = core::Context::withTimeout(ctx, timeout);  // the clock starts on our turn
  bool allowed = ui_->Ask(question, q);
  question->cancel();
  return allowed;
}

std::string Session::replacementNotice(const std::string& op) const {
  std::lock_guard lock(mu_);
  if (!access_) return "";
  return "Achtung: " + access_->op() + " hat gerade Zugriff. Wenn Sie erlauben, übernimmt " + op +
         ".";
}

bool Session::grant(const ContextPtr& c, const std::string& op,
                    const std::shared_ptr<e2e::Session>& crypto, core::Timestamp now) {
  std::lock_guard lock(mu_);
  // An answer that comes after Stop or after the connection ended grants nothing.
  if (c->done() || stop_->done()) return false;
  // The previous supporter's stream, jobs, tools and chat lines end with their access.
  replaceAccessLocked(newAccess(c, op, crypto, now));
  env_.kept->keep(crypto);
  id_.consentOp = op;
  id_.consentUntil = now + env_.timings.consentWindow;
  id_.e2e = access_->exportCrypto();
  lastConsent_ = now;
  saver_.save(id_);
  return true;
}

bool Session::resumeLocked(const ContextPtr& c, const std::string& op) {
  if (!id_.consentValidFor(op)) return false;
  auto imported = e2e::Session::Import(id_.e2e);
  if (!imported) return false;
  auto now = core::Timestamp::now();
  auto crypto = env_.kept->latest(*imported);
  env_.kept->keep(crypto);
  replaceAccessLocked(newAccess(c, op, crypto, now));
  lastConsent_ = now;
  id_.consentUntil = now + env_.timings.consentWindow;
  return true;
}

std::shared_ptr<Access> Session::newAccess(const ContextPtr& c, const std::string& op,
                                           std::shared_ptr<e2e::Session> crypto,
                                           core::Timestamp since) {
  // The state shows the current access's presence alone, and an ended one changes no more.
  auto changed = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->emitState();
  };
  return std::make_shared<Access>(
      op, std::move(crypto), since.unixMillis(), c,
      Access::Env{.bridge = env_.bridge,
                  .ui = ui_,
                  .idle = {env_.timings.viewIdle, env_.timings.controlIdle},
                  .changed = std::move(changed)});
}

void Session::replaceAccessLocked(std::shared_ptr<Access> next) {
  // Before the new supporter can ask for anything: their requests never reuse the desktop's
  // sharing session of the one before, whose dialog, if still open, goes at once.
  if (next) next->beginDesktop();
  auto ended = std::exchange(access_, std::move(next));
  if (!ended) return;
  ended->cancel();  // from here on nothing it does shows
  tasks_.spawn([ended] { ended->close(); });
}

void Session::endAccess() {
  std::lock_guard lock(mu_);
  replaceAccessLocked(nullptr);
}

std::shared_ptr<Access> Session::access() const {
  std::lock_guard lock(mu_);
  return access_;
}

void Session::clearConsent() {
  {
    std::lock_guard lock(mu_);
    env_.kept->forget();
    replaceAccessLocked(nullptr);
    if (!idLoaded_) return;  // a stop before the identity was read must not overwrite the file
    // id_ is the record last handed to the writer: one without a consent is on its way already,
    // and the flush below waits for that one write alone.
    if (holdsConsent(id_)) {
      id_.clearConsent();
      saver_.save(id_);
    }
  }
  (void)saver_.flush();  // a consent taken back is gone from the file before anything goes on
}

void Session::viewWatchdog(const ContextPtr& c) {
  while (!c->waitFor(env_.timings.watchdogTick)) {
    if (auto current = access()) current->presence()->tick();
    std::lock_guard lock(mu_);
    refreshConsentLocked();
  }
}

void Session::refreshConsentLocked() {
  if (!access_) return;
  auto now = core::Timestamp::now();
  if (!lastConsent_.before(core::Timestamp(now.point() - env_.timings.consentRefresh))) return;
  lastConsent_ = now;
  id_.consentUntil = renewedConsentLocked(now);  // never shortens the reboot tool's horizon
  id_.e2e = access_->exportCrypto();
  saver_.save(id_);
}

core::Timestamp Session::renewedConsentLocked(core::Timestamp now) const {
  return renewedConsent(now, env_.timings.consentWindow, id_.consentUntil, rebootUntil_);
}

}  // namespace tarnu::agentcore
