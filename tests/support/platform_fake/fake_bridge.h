#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/bridge.h"

namespace tarnu::platform {

// A scriptable bridge for tests: displays, frames and permissions are set by the test; every
// prompt, capture start and stop and every posted input event is recorded.
class FakeBridge final : public Bridge {
 public:
  struct FakeDisplay {
    DisplayID id = 0;
    double x = 0, y = 0, width = 0, height = 0;
    bool active = true;  // inactive displays are listed only when no display is active
  };

  // One posted input event; only the fields of its kind are set.
  struct Event {
    enum class Kind { Mouse, Key, Scroll, Type };
    Kind kind = Kind::Mouse;
    std::uint32_t type = 0;  // mouse
    double x = 0, y = 0;
    std::uint32_t button = 0;
    int clickState = 0;
    KeyCode code = 0;  // key
    bool down = false;
    EventFlags flags = 0;
    int vertical = 0, horizontal = 0;  // scroll
    std::u32string chars;              // type
    bool operator==(const Event&) const = default;
  };

  struct StartCall {
    DisplayID displayID = 0;
    int maxWidth = 0;
    int fps = 0;
    bool operator==(const StartCall&) const = default;
  };

  // A call that tells the desktop's sharing session whose it is.
  struct SessionCall {
    enum class Kind { kBegin, kEnd };
    Kind kind = Kind::kBegin;
    std::uint64_t access = 0;
    bool operator==(const SessionCall&) const = default;
  };

  static Event mouse(std::uint32_t type, double x, double y, std::uint32_t button, int clickState) {
    return {.kind = Event::Kind::Mouse,
            .type = type,
            .x = x,
            .y = y,
            .button = button,
            .clickState = clickState};
  }
  static Event key(KeyCode code, bool down, EventFlags flags) {
    return {.kind = Event::Kind::Key, .code = code, .down = down, .flags = flags};
  }
  static Event scroll(int vertical, int horizontal) {
    return {.kind = Event::Kind::Scroll, .vertical = vertical, .horizontal = horizontal};
  }
  static Event type(std::u32string chars) {
    return {.kind = Event::Kind::Type, .chars = std::move(chars)};
  }

  // --- Script ---

  void setPermissions(bool screen, bool control) {
    std::lock_guard lock(mu_);
    screen_ = screen;
    control_ = control;
  }
  // The displays in the platform's order, main first.
  void setDisplays(std::vector<FakeDisplay> displays) {
    std::lock_guard lock(mu_);
    displays_ = std::move(displays);
  }
  void setMainSize(double width, double height) {
    std::lock_guard lock(mu_);
    mainWidth_ = width;
    mainHeight_ = height;
  }
  // What trnSCKStart returns from now on.
  void setStartResult(int code) {
    std::lock_guard lock(mu_);
    startResult_ = code;
  }
  // Every posted input event takes this long, as a slow display server would.
  void setEventDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    eventDelay_ = delay;
  }
  // The running capture ends by itself, as when its display goes away, for `reason`.
  void endCapture(std::string reason = "") {
    std::lock_guard lock(mu_);
    serial_ = 0;
    error_ = std::move(reason);
  }
  // What the next takeError() gives, as after a refused start or input.
  void setError(std::string reason) {
    std::lock_guard lock(mu_);
    error_ = std::move(reason);
  }
  // Whether the next capture start or input shows the system's dialog.
  void setAsksConsent(bool asks) {
    std::lock_guard lock(mu_);
    asksConsent_ = asks;
  }
  // While held, a capture start waits as in the system's dialog: until the hold is lifted (then
  // it goes on as scripted) or its access ends, by a newer access or its end (then it fails with
  // kCaptureDenied and a reason).
  void holdStarts(bool hold) {
    {
      std::lock_guard lock(mu_);
      holdStarts_ = hold;
    }
    sessionCond_.notify_all();
  }
  // While paused, a capture start waits until the pause is lifted, whatever happens to its access
  // meanwhile (as a slow display server would), then goes on as scripted.
  void pauseStarts(bool pause) {
    {
      std::lock_guard lock(mu_);
      pauseStarts_ = pause;
    }
    sessionCond_.notify_all();
  }
  // Delivers a new frame of RGBA pixels (width·height·4 bytes); returns its number.
  std::int64_t pushFrame(int width, int height, std::vector<std::uint8_t> rgba) {
    std::int64_t n;
    {
      std::lock_guard lock(mu_);
      frame_ = std::move(rgba);
      frameWidth_ = width;
      frameHeight_ = height;
      n = ++frameCount_;
    }
    frameCond_.notify_all();
    return n;
  }

  // --- Records ---

  // "screen" or "control", once per prompting call.
  std::vector<std::string> prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::vector<StartCall> starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }
  bool capturing() const {
    std::lock_guard lock(mu_);
    return serial_ != 0;
  }
  // How often the desktop's sharing session was ended.
  int remoteSessionEnds() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(sessionCalls_.begin(), sessionCalls_.end(),
                      [](const auto& c) { return c.kind == SessionCall::Kind::kEnd; }));
  }
  // Every beginRemoteSession and endRemoteSession in order.
  std::vector<SessionCall> sessionCalls() const {
    std::lock_guard lock(mu_);
    return sessionCalls_;
  }
  // Capture starts waiting under holdStarts() or pauseStarts() right now.
  int startsWaiting() const {
    std::lock_guard lock(mu_);
    return startsWaiting_;
  }
  // How often trnAXTrusted was asked, with or without a prompt.
  int axChecks() const {
    std::lock_guard lock(mu_);
    return axChecks_;
  }

  // --- Bridge ---

  int trnScreenAccess(int request) override {
    std::lock_guard lock(mu_);
    if (request != 0) prompts_.push_back("screen");
    return screen_ ? 1 : 0;
  }
  int trnAXTrusted(int prompt) override {
    std::lock_guard lock(mu_);
    ++axChecks_;
    if (prompt != 0) prompts_.push_back("control");
    return control_ ? 1 : 0;
  }

  int trnDisplays(DisplayID* ids, int max) override {
    std::lock_guard lock(mu_);
    int n = 0;
    for (bool active : {true, false}) {
      for (const auto& d : displays_) {
        if (d.active == active && n < max) ids[n++] = d.id;
      }
      if (n > 0) break;
    }
    return n;
  }
  void trnBounds(DisplayID id, double& x, double& y, double& width, double& height) override {
    std::lock_guard lock(mu_);
    x = y = width = height = 0;
    for (const auto& d : displays_) {
      if (d.id == id) {
        x = d.x;
        y = d.y;
        width = d.width;
        height = d.height;
      }
    }
  }
  void trnDisplay(double& width, double& height) override {
    std::lock_guard lock(mu_);
    width = mainWidth_;
    height = mainHeight_;
  }
  void trnInitCG() override {}

  int trnSCKStart(DisplayID displayID, int maxWidth, int fps) override {
    std::unique_lock lock(mu_);
    starts_.push_back({displayID, maxWidth, fps});
    if (pauseStarts_) {
      ++startsWaiting_;
      sessionCond_.wait(lock, [&] { return !pauseStarts_; });
      --startsWaiting_;
    }
    if (holdStarts_) {
      const std::size_t calls = sessionCalls_.size();
      ++startsWaiting_;
      sessionCond_.wait(lock, [&] { return !holdStarts_ || accessEndedSince(calls); });
      --startsWaiting_;
      if (accessEndedSince(calls)) {
        error_ = "screen sharing: the access ended before the sharing dialog was answered";
        return kCaptureDenied;
      }
    }
    if (startResult_ == kCaptureStarted) serial_ = ++serials_;
    return startResult_;
  }
  std::int64_t trnSCKFrame(std::uint8_t* dst, std::uint64_t dstSize, std::int32_t& width,
                           std::int32_t& height, std::int64_t last, int timeoutMs) override {
    std::unique_lock lock(mu_);
    frameCond_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                        [&] { return frameCount_ > last; });
    if (frameCount_ <= last) return last;
    width = frameWidth_;
    height = frameHeight_;
    if (frame_.size() > dstSize) return -frameCount_;
    std::memcpy(dst, frame_.data(), frame_.size());
    return frameCount_;
  }
  void trnSCKStop() override {
    std::lock_guard lock(mu_);
    ++stops_;
    serial_ = 0;
  }
  // As the X11 bridge names its capture, which this one stands in for.
  std::string captureKind() const override { return "x11-shm"; }
  std::uint64_t captureSerial() override {
    std::lock_guard lock(mu_);
    return serial_;
  }
  void stopCapture(std::uint64_t serial) override {
    std::lock_guard lock(mu_);
    if (serial == 0 || serial != serial_) return;
    ++stops_;
    serial_ = 0;
  }

  void trnMouse(std::uint32_t type, double x, double y, std::uint32_t button,
                int clickState) override {
    record(mouse(type, x, y, button, clickState));
  }
  void trnKey(KeyCode code, int down, EventFlags flags) override {
    record(key(code, down != 0, flags));
  }
  void trnScroll(int vertical, int horizontal) override { record(scroll(vertical, horizontal)); }
  void trnType(const char32_t* chars, int count) override {
    record(type(std::u32string(chars, static_cast<std::size_t>(std::max(count, 0)))));
  }
  bool asksConsent() override {
    std::lock_guard lock(mu_);
    return asksConsent_;
  }
  std::string takeError() override {
    std::lock_guard lock(mu_);
    return std::exchange(error_, {});
  }
  void beginRemoteSession(std::uint64_t access) override {
    {
      std::lock_guard lock(mu_);
      sessionCalls_.push_back({SessionCall::Kind::kBegin, access});
    }
    sessionCond_.notify_all();
  }
  void endRemoteSession(std::uint64_t access) override {
    {
      std::lock_guard lock(mu_);
      sessionCalls_.push_back({SessionCall::Kind::kEnd, access});
    }
    sessionCond_.notify_all();
  }

 private:
  // Whether a call after the first `calls` ended the access a start waits for: an end, or the
  // begin of a newer access than the one begun before.
  bool accessEndedSince(std::size_t calls) const {
    std::uint64_t access = 0;
    for (std::size_t i = 0; i < sessionCalls_.size(); ++i) {
      const SessionCall& c = sessionCalls_[i];
      if (i >= calls && (c.kind == SessionCall::Kind::kEnd || c.access > access)) return true;
      if (c.kind == SessionCall::Kind::kBegin) access = std::max(access, c.access);
    }
    return false;
  }

  void record(Event event) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
      delay = eventDelay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
  }

  mutable std::mutex mu_;
  std::condition_variable frameCond_;
  std::condition_variable sessionCond_;
  bool holdStarts_ = false;
  bool pauseStarts_ = false;
  int startsWaiting_ = 0;
  std::vector<SessionCall> sessionCalls_;
  bool screen_ = true;
  bool control_ = true;
  std::chrono::milliseconds eventDelay_{0};
  int axChecks_ = 0;
  bool asksConsent_ = false;
  std::string error_;
  std::vector<std::string> prompts_;
  std::vector<FakeDisplay> displays_;
  double mainWidth_ = 0, mainHeight_ = 0;
  int startResult_ = kCaptureStarted;
  std::vector<StartCall> starts_;
  int stops_ = 0;
  std::uint64_t serial_ = 0;
  std::uint64_t serials_ = 0;
  std::vector<std::uint8_t> frame_;
  std::int32_t frameWidth_ = 0, frameHeight_ = 0;
  std::int64_t frameCount_ = 0;
  std::vector<Event> events_;
};

}  // namespace tarnu::platform
