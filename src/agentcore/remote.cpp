// Remote view and control through the relay: single frames, input, the input lock, and the
// watchdog that drops the viewing and control indicators and keeps the remembered consent fresh.
#include "agentcore/capture.h"
#include "agentcore/input.h"
#include "agentcore/session.h"
#include "core/encoding.h"

namespace tarnu::agentcore {

using core::ContextPtr;
using protocol::Message;

namespace {

constexpr const char* kNotGranted = "access not granted by customer";
constexpr const char* kLockUnavailable = "Eingabesperre ist auf macOS nicht verfügbar";
constexpr int kFrameQuality = 62;
// The widest relay frame; it bounds the size of one sealed result message.
constexpr int kMaxFrameWidth = 1600;

}  // namespace

bool isRemoteTool(const std::string& tool) {
  return tool == "screen_frame" || tool == "screen_end" || tool == "input" || tool == "lock_input";
}

ToolResult Session::remote(const ContextPtr& ctx, const std::string& op, const Message& msg) {
  const std::string& tool = msg.tool;
  auto activity = [&](const char* text) {
    ui_->OnActivity(Activity{core::Timestamp::now(), op, text, ""});
  };
  if (tool == "screen_frame") {
    bool wasViewing;
    {
      std::lock_guard lock(mu_);
      if (!screenOK_) return toolError(kNotGranted);
      wasViewing = std::exchange(viewing_, true);
      lastFrame_ = std::chrono::steady_clock::now();
    }
    if (!wasViewing) {
      activity("sieht Ihren Bildschirm");
      emitState();
    }
    auto frame = screenFrame(ctx, parseDecimal(argument(msg.args, "display")),
                             parseDecimal(argument(msg.args, "maxw")));
    if (!frame) return toolError(frame.error().message);
    return toolOk(std::move(*frame));
  }
  if (tool == "screen_end") {
    {
      std::lock_guard lock(mu_);
      viewing_ = false;
    }
    emitState();
    return toolOk("ok");
  }
  if (tool == "input") {
    bool wasControlling;
    {
      std::lock_guard lock(mu_);
      if (!controlOK_) return toolError(kNotGranted);
      wasControlling = std::exchange(controlling_, true);
      lastInput_ = std::chrono::steady_clock::now();
    }
    if (!wasControlling) {
      activity("steuert Maus und Tastatur");
      emitState();
    }
    auto failed = sendInput(*env_.bridge, parseInput(msg.args));
    return ToolResult{"ok", failed};
  }
  if (tool == "lock_input") {
    if (argument(msg.args, "on") == "true") return toolError(kLockUnavailable);
    if (auto failed = unlock()) return toolError(failed->message);
    activity("hat die Sperre aufgehoben");
    return toolOk("ok");
  }
  return toolError("unknown remote tool");
}

core::Result<std::string> Session::screenFrame(const ContextPtr& ctx, int display, int maxw) {
  Screen screen{env_.bridge, env_.system->tempDir()};
  auto picture = captureScreen(ctx, screen, display);
  if (!picture) return std::unexpected(picture.error());
  if (maxw < 1 || maxw > kMaxFrameWidth) maxw = kMaxFrameWidth;
  auto jpeg = encodeJpeg(toRGBA(*picture, maxw), kFrameQuality);
  if (!jpeg) return std::unexpected(jpeg.error());
  return core::base64Encode(*jpeg);
}

std::optional<core::Error> Session::unlock() {
  {
    std::lock_guard lock(mu_);
    // The lock cannot be taken on this platform, so there is never one to release.
    if (!std::exchange(locked_, false)) return std::nullopt;
  }
  emitState();
  return core::Error{kLockUnavailable};
}

void Session::resetRemote() {
  // Whatever still works on the supporter's behalf ends before the permissions go.
  stopRemoteWork();
  (void)unlock();
  std::lock_guard lock(mu_);
  screenOK_ = false;
  controlOK_ = false;
  viewing_ = false;
  controlling_ = false;
}

void Session::stopRemoteWork() {
  stopStream();
  stopJobs();
}

void Session::viewWatchdog(const ContextPtr& c) {
  const auto& t = env_.timings;
  while (!c->waitFor(t.watchdogTick)) {
    bool dropped = false;
    {
      std::lock_guard lock(mu_);
      auto now = std::chrono::steady_clock::now();
      if (viewing_ && now - lastFrame_ > t.viewIdle) {
        viewing_ = false;
        dropped = true;
      }
      if (controlling_ && now - lastInput_ > t.controlIdle) {
        controlling_ = false;
        dropped = true;
      }
      refreshConsentLocked();
    }
    if (dropped) emitState();
  }
}

void Session::refreshConsentLocked() {
  if (operator_.empty()) return;
  auto now = core::Timestamp::now();
  if (!lastConsent_.before(core::Timestamp(now.point() - env_.timings.consentRefresh))) return;
  lastConsent_ = now;
  id_.consentUntil = renewedConsentLocked(now);  // never shortens the reboot tool's horizon
  if (e2e_) id_.e2e = e2e_->Export();
  store_.save(id_);
}

}  // namespace tarnu::agentcore
