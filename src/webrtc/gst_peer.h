#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "core/error.h"
#include "webrtc/peer_connection.h"

namespace tarnu::webrtc {

using namespace std::chrono_literals;

// When a viewer that vanished without closing counts as gone.
struct PeerOptions {
  // The ICE transport stays disconnected this long.
  std::chrono::milliseconds disconnectedGrace = 10s;
  // Bytes wait in a channel's send queue and none of them leaves for this long.
  std::chrono::milliseconds sendStall = 20s;
  // Nothing at all arrives from the remote peer for this long (it acknowledges whatever is sent,
  // so a live peer is heard at least once per probe).
  std::chrono::milliseconds silenceLimit = 15s;
  // After this long without hearing from the peer, a one-byte message on one of its channels asks
  // for an acknowledgement: a static screen sends nothing else.
  std::chrono::milliseconds probeAfter = 4s;
};

// A peer connection on GStreamer's webrtcbin that answers a remote offer and carries only the data
// channels the remote peer opens. Uses the first STUN URL of the servers and every TURN URL.
core::Result<std::shared_ptr<PeerConnection>> newPeerConnection(
    const std::vector<ICEServer>& servers, PeerOptions options = {});

}  // namespace tarnu::webrtc
