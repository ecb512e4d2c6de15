#include "host/host.h"

#include "version/version.h"
#include "webrtc/gst_peer.h"

namespace tarnu::host {

webrtc::PeerFactory peerFactory() {
  return [](const std::vector<webrtc::ICEServer>& servers) {
    return webrtc::newPeerConnection(servers);
  };
}

agentcore::SessionEnv sessionEnv() {
  // Shared by the sessions of the process, so that a resume continues the live crypto state.
  static const auto kept = std::make_shared<agentcore::KeptCrypto>();
  const Machine& m = machine();
  return agentcore::SessionEnv{.system = m.system,
                               .bridge = m.bridge,
                               .actions = m.actions,
                               .dataDir = version::kDataDir,
                               .kept = kept,
                               .newPeer = peerFactory(),
                               .inputLock = m.inputLock};
}

std::shared_ptr<agentcore::Session> newSession(const std::string& relay,
                                               std::shared_ptr<agentcore::UI> ui) {
  return agentcore::Session::New(relay, std::move(ui), sessionEnv());
}

std::shared_ptr<update::Client> updateClient() { return update::newClient(machine().installation); }

}  // namespace tarnu::host
