// Remote view and control through the relay: single frames, input, the input lock, and the
// watchdog that drops the viewing and control indicators and keeps the remembered consent fresh.
#include "agentcore/access.h"
#include "agentcore/capture.h"
#include "agentcore/input.h"
#include "agentcore/lock_hold.h"
#include "agentcore/presence.h"
#include "agentcore/session.h"
#include "agentcore/tool_call.h"
#include "core/encoding.h"

namespace tarnu::agentcore {

using core::ContextPtr;

namespace {

constexpr const char* kLockUnavailable = "Eingabesperre ist auf diesem System nicht verfügbar";
constexpr const char* kLockRefused = "Eingabesperre abgelehnt";
constexpr int kFrameQuality = 62;
// The widest relay frame; it bounds the size of one sealed result message.
constexpr int kMaxFrameWidth = 1600;

}  // namespace

ToolResult Session::screenFrame(const ToolCall& call) {
  // The first frame of a view is an explicit start, which may ask once more after the person
  // declined the system's dialog; the frames that follow are not.
  Presence& presence = *call.access.presence();
  if (presence.viewed()) call.access.beginDesktop();
  presence.beforeDesktop(*env_.bridge);
  auto picture = captures_->grab(call.ctx, call.integer("display"));
  if (!picture) return toolError(picture.error().message);
  int maxw = call.integer("maxw");
  if (maxw < 1 || maxw > kMaxFrameWidth) maxw = kMaxFrameWidth;
  auto jpeg = encodeJpeg(toRGBA(*picture, maxw), kFrameQuality);
  if (!jpeg) return toolError(jpeg.error().message);
  return toolOk(core::base64Encode(*jpeg));
}

ToolResult Session::screenEnd(const ToolCall& call) {
  call.access.presence()->endView();
  return toolOk("ok");
}

ToolResult Session::screenList(const ToolCall&) { return toolOk(screenListJson(*env_.bridge)); }

ToolResult Session::input(const ToolCall& call) {
  call.access.presence()->controlled();
  call.access.presence()->beforeDesktop(*env_.bridge);
  return ToolResult{
      "ok", sendInput(call.ctx, *env_.bridge, env_.actions->keyCodes(), parseInput(call.args))};
}

ToolResult Session::lockInput(const ToolCall& call) {
  if (call.str("on") != "true") {
    if (auto hold = call.access.takeLock()) hold->end();
    call.report("hat die Sperre aufgehoben", "");
    return toolOk("ok");
  }
  if (!env_.inputLock->available()) return toolError(kLockUnavailable);
  if (call.access.locked()) return toolOk("ok");
  if (!ask(call.ctx, env_.timings.askTimeout, Question{.kind = "lock", .op = call.op()})) {
    return toolError(kLockRefused);
  }
  // The lock lasts as long as the access, and never longer than its deadline.
  auto hold = LockHold::take(
      *env_.inputLock, core::Context::withTimeout(call.access.context(), env_.timings.lockTimeout),
      [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->emitState();
      });
  if (!hold) return toolError(hold.error().message);
  if (!call.access.adoptLock(*hold)) {
    const bool ended = call.access.ended();
    (*hold)->end();
    if (ended) return toolError(kNotGranted);
    return toolOk("ok");  // a lock asked for twice at once: the other one holds
  }
  call.report("sperrt Maus und Tastatur", "");
  emitState();
  return toolOk("ok");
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

}  // namespace tarnu::agentcore
