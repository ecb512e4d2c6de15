// The liveness watch of the webrtcbin peer: when a viewer that vanished without closing counts as
// gone.
#pragma once

#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "webrtc/gst_hooks.h"
#include "webrtc/peer_options.h"

namespace tarnu::webrtc::gst {

class GstChannel;

// When anything last arrived from the remote peer (DTLS records: data, acknowledgements,
// heartbeats); written on the transport's streaming thread for every packet.
class Heard {
 public:
  void now() { ticks_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  std::optional<Clock::time_point> last() const {
    auto t = ticks_.load(std::memory_order_relaxed);
    if (t == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(t));
  }

 private:
  std::atomic<Clock::rep> ticks_{0};
};

// A viewer that vanished without closing: nothing arrives from it any more (on a static screen
// after a probe that a live peer would acknowledge), the ICE transport stays disconnected, or
// a send queue stops draining. Used on the peer's task only, but for `heard`.
class LivenessWatch {
 public:
  explicit LivenessWatch(PeerOptions options) : options_(options) {}
  LivenessWatch(const LivenessWatch&) = delete;
  LivenessWatch& operator=(const LivenessWatch&) = delete;

  std::shared_ptr<Heard> heard() const { return heard_; }

  // The ICE transport's state: how long it has been disconnected counts.
  void iceState(GstWebRTCICEConnectionState s);

  // Once a second: true when the peer is gone; probes a quiet peer on one of its channels.
  bool gone(const std::vector<std::shared_ptr<GstChannel>>& channels);

 private:
  const PeerOptions options_;
  const std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
  std::optional<Clock::time_point> disconnectedSince_;
  Clock::time_point lastProbe_{};
};

}  // namespace tarnu::webrtc::gst
