#pragma once

#include <memory>
#include <vector>

#include "core/error.h"
#include "webrtc/peer_connection.h"
#include "webrtc/peer_options.h"

namespace tarnu::webrtc {

// A peer connection on GStreamer's webrtcbin that answers a remote offer and carries only the data
// channels the remote peer opens. Uses the first STUN URL of the servers and every TURN URL.
core::Result<std::shared_ptr<PeerConnection>> newPeerConnection(
    const std::vector<ICEServer>& servers, PeerOptions options = {});

}  // namespace tarnu::webrtc
