#include "agentcore/presence.h"

#include <utility>

namespace tarnu::agentcore {

namespace {

// What the person must pick in the system's sharing dialog for the screen and for control.
constexpr const char* kDesktopDialogHint =
    "Bitte im Systemdialog »Teilen« wählen und »Fernsteuerung erlauben« einschalten";

}  // namespace

Presence::Presence(std::shared_ptr<UI> ui, Idle idle, std::function<void()> changed)
    : ui_(std::move(ui)), idle_(idle), changed_(std::move(changed)) {}

bool Presence::viewed(const std::string& op, const std::string& detail) {
  bool was;
  {
    std::lock_guard lock(mu_);
    was = std::exchange(viewing_, true);
    lastFrame_ = Clock::now();
  }
  if (was) return false;
  ui_->OnActivity(Activity{core::Timestamp::now(), op, "sieht Ihren Bildschirm", detail});
  changed_();
  return true;
}

void Presence::beforeDesktop(platform::Bridge& bridge, const std::string& op) {
  if (!bridge.asksConsent()) return;
  ui_->OnActivity(Activity{core::Timestamp::now(), op, kDesktopDialogHint, ""});
}

void Presence::controlled(const std::string& op) {
  bool was;
  {
    std::lock_guard lock(mu_);
    was = std::exchange(controlling_, true);
    lastInput_ = Clock::now();
  }
  if (was) return;
  ui_->OnActivity(Activity{core::Timestamp::now(), op, "steuert Maus und Tastatur", ""});
  changed_();
}

void Presence::endView() {
  {
    std::lock_guard lock(mu_);
    viewing_ = false;
  }
  changed_();
}

void Presence::clear() {
  std::lock_guard lock(mu_);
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
