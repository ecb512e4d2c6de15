#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agentcore/ui.h"
#include "platform/bridge.h"

namespace tarnu::agentcore {

// What the person sees of one supporter's presence: whether the screen is being viewed and
// whether mouse and keyboard are being controlled. Frames and input set the flags, their absence
// for a while drops them (the watchdog's tick). Each access has its own; once the access ends
// (end()), nothing of it changes and nothing more is told, so a frame or an input still under
// way cannot show up as the next supporter's. Every change is told to the person through
// `changed` (the session's full state report).
class Presence {
 public:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::chrono::milliseconds view;     // no frame for this long: no longer viewing
    std::chrono::milliseconds control;  // no input for this long: no longer controlling
  };

  Presence(std::string op, std::shared_ptr<UI> ui, Idle idle, std::function<void()> changed);
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // A frame went to the viewer (or was asked for); the first one is told with `detail`. True
  // when it is the first, which starts a view.
  bool viewed(const std::string& detail = "");
  // Input arrived; the first one is told.
  void controlled();
  // The supporter asks for the screen or control: when the system will show its own sharing
  // dialog for it (Wayland), the person is first told what to choose there.
  void beforeDesktop(platform::Bridge& bridge);
  // The viewer said it stopped looking.
  void endView();
  // The access ended: nothing is viewed or controlled any more, and from now on nothing
  // changes. Not told: whoever ends the access reports the state that follows.
  void end();
  // Drops the flags whose idle time has passed.
  void tick(Clock::time_point now = Clock::now());

  bool viewing() const;
  bool controlling() const;

 private:
  void tell(const char* text, const std::string& detail);

  const std::string op_;
  const std::shared_ptr<UI> ui_;
  const Idle idle_;
  const std::function<void()> changed_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  bool ended_ = false;
  bool viewing_ = false;
  bool controlling_ = false;
  Clock::time_point lastFrame_;
  Clock::time_point lastInput_;
};

}  // namespace tarnu::agentcore
