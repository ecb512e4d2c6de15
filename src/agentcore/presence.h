#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agentcore/ui.h"
#include "platform/bridge.h"

namespace tarnu::agentcore {

// What the person sees of the supporter's presence: whether the screen is being viewed and
// whether mouse and keyboard are being controlled. Frames and input set the flags, their absence
// for a while drops them (the watchdog's tick), the end of an access clears them. Every change is
// told to the person through `changed` (the session's full state report).
class Presence {
 public:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::chrono::milliseconds view;     // no frame for this long: no longer viewing
    std::chrono::milliseconds control;  // no input for this long: no longer controlling
  };

  Presence(std::shared_ptr<UI> ui, Idle idle, std::function<void()> changed);
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // A frame went to op's viewer (or was asked for); the first one is told with `detail`. True
  // when it is the first, which starts a view.
  bool viewed(const std::string& op, const std::string& detail = "");
  // Input of op arrived; the first one is told.
  void controlled(const std::string& op);
  // op asks for the screen or control: when the system will show its own sharing dialog for it
  // (Wayland), the person is first told what to choose there.
  void beforeDesktop(platform::Bridge& bridge, const std::string& op);
  // The viewer said it stopped looking.
  void endView();
  // The access ended: nothing is viewed or controlled any more. Not told: whoever ends the
  // access reports the state that follows.
  void clear();
  // Drops the flags whose idle time has passed.
  void tick(Clock::time_point now = Clock::now());

  bool viewing() const;
  bool controlling() const;

 private:
  const std::shared_ptr<UI> ui_;
  const Idle idle_;
  const std::function<void()> changed_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  bool viewing_ = false;
  bool controlling_ = false;
  Clock::time_point lastFrame_;
  Clock::time_point lastInput_;
};

}  // namespace tarnu::agentcore
