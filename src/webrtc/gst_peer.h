#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "agentcore/peer_connection.h"
#include "core/error.h"

namespace tarnu::webrtc {

using namespace std::chrono_literals;

// When a viewer that vanished without closing counts as gone.
struct PeerOptions {
  // The ICE transport stays disconnected this long.
  std::chrono::milliseconds disconnectedGrace = 10s;
  // Bytes wait in a channel's send queue and none of them leaves for this long.
  std::chrono::milliseconds sendStall = 20s;
};

// A peer connection on GStreamer's webrtcbin that answers a remote offer and carries only the data
// channels the remote peer opens. Uses the first STUN URL of the servers and every TURN URL.
core::Result<std::shared_ptr<agentcore::PeerConnection>> newPeerConnection(
    const std::vector<agentcore::ICEServer>& servers, PeerOptions options = {});

}  // namespace tarnu::webrtc
