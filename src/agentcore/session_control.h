#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agentcore/ui.h"
#include "core/context.h"
#include "core/error.h"

namespace tarnu::agentcore {

// What a front-end (the desktop controller, the terminal) uses of an agent session. The real
// Session implements it; front-end tests drive a scripted one.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // Runs the one connection of this session until it ends; no error when ended on our side.
  virtual core::Result<> Run(const core::ContextPtr& ctx) = 0;
  // Ends the session; returns at once; any number of calls.
  virtual void Stop() = 0;
  // Stop for a program about to end: ends the session as Stop does and waits until the
  // remembered consent is gone from the identity file, `patience` at most (the rest of the end
  // goes on without it). False when the file system did not finish in time.
  virtual bool StopBeforeExit(std::chrono::milliseconds patience) = 0;
  // Queues one line of the user's chat for the supporter.
  virtual core::Result<> SendChat(const std::string& text) = 0;
};

// Creates a session, not yet running, for a relay endpoint that reports to ui.
using SessionFactory = std::function<std::shared_ptr<SessionControl>(const std::string& relay,
                                                                     std::shared_ptr<UI> ui)>;

}  // namespace tarnu::agentcore
