#include "agentcore/presence.h"

#include <utility>

namespace tarnu::agentcore {

namespace {

// What the person must pick in the system's sharing dialog for the screen and for control.
constexpr const char* kDesktopDialogHint =
    "Bitte im Systemdialog »Teilen« wählen und »Fernsteuerung erlauben« einschalten";

}  // namespace

Presence::Presence(std::string op, std::shared_ptr<UI> ui, Idle idle, std::function<void()> changed)
    : op_(std::move(op)), ui_(std::move(ui)), idle_(idle), changed_(std::move(changed)) {}

void Presence::tell(const char* text, const std::string& detail) {
  ui_->OnActivity(Activity{core::Timestamp::now(), op_, text, detail});
}

bool Presence::viewed(const std::string& detail) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    lastFrame_ = Clock::now();
    if (std::exchange(viewing_, true)) return false;
  }
  tell("sieht Ihren Bildschirm", detail);
  changed_();
  return true;
}

void Presence::beforeDesktop(platform::Bridge& bridge) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
  }
  if (bridge.asksConsent()) tell(kDesktopDialogHint, "");
}

void Presence::controlled() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    lastInput_ = Clock::now();
    if (std::exchange(controlling_, true)) return;
  }
  tell("steuert Maus und Tastatur", "");
  changed_();
}

void Presence::endView() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    viewing_ = false;
  }
  changed_();
}

void Presence::end() {
  std::lock_guard lock(mu_);
  ended_ = true;
  viewing_ = controlling_ = false;
}

void Presence::tick(Clock::time_point now) {
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    if (viewing_ && now - lastFrame_ > idle_.view) viewing_ = false, dropped = true;
    if (controlling_ && now - lastInput_ > idle_.control) controlling_ = false, dropped = true;
  }
  if (dropped) changed_();
}

bool Presence::viewing() const {
  std::lock_guard lock(mu_);
  return viewing_;
}

bool Presence::controlling() const {
  std::lock_guard lock(mu_);
  return controlling_;
}

}  // namespace tarnu::agentcore
