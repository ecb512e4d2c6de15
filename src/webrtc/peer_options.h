#pragma once

#include <chrono>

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

}  // namespace tarnu::webrtc
