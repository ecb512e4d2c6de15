#pragma once

#include <memory>
#include <string>

#include "agentcore/session.h"
#include "platform/bridge.h"
#include "platform/desktop_actions.h"
#include "platform/input_lock.h"
#include "platform/system.h"
#include "update/update.h"
#include "webrtc/peer_connection.h"

// The composition root the programs share: the running machine's implementations, from the OS
// library the build picks, put together once and injected into the session and the app.
namespace tarnu::host {

struct Machine {
  std::shared_ptr<platform::System> system;
  std::shared_ptr<platform::Bridge> bridge;  // one per process: it owns the capture
  std::shared_ptr<platform::DesktopActions> actions;
  std::shared_ptr<platform::InputLock> inputLock;
  update::Platform installation;  // how the program is installed and started anew
};

// The running machine, built at the first call, which reads the executable's path: make it early.
// Defined by the file of the OS the build is for.
const Machine& machine();

// The WebRTC stack of the direct stream: GStreamer's webrtcbin.
webrtc::PeerFactory peerFactory();

// A session's surroundings on this machine, with the build's settings and the real timings.
agentcore::SessionEnv sessionEnv();

// A session on this machine: the factory the front-ends start their sessions with.
std::shared_ptr<agentcore::Session> newSession(const std::string& relay,
                                               std::shared_ptr<agentcore::UI> ui);

// The update client of the running installation, with the build's signing key.
std::shared_ptr<update::Client> updateClient();

}  // namespace tarnu::host
