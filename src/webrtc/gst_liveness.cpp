#include "webrtc/gst_liveness.h"

#include "webrtc/gst_channel.h"

namespace tarnu::webrtc::gst {

namespace {

// The viewer only sends on "input", so a probe there is the least in its way.
std::shared_ptr<GstChannel> probeChannel(const std::vector<std::shared_ptr<GstChannel>>& channels) {
  for (const auto& c : channels)
    if (c->label() == "input" && c->isOpen()) return c;
  for (const auto& c : channels)
    if (c->isOpen()) return c;
  return channels.front();
}

}  // namespace

void LivenessWatch::iceState(GstWebRTCICEConnectionState s) {
  if (s == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED) {
    if (!disconnectedSince_) disconnectedSince_ = Clock::now();
  } else {
    disconnectedSince_.reset();
  }
}

bool LivenessWatch::gone(const std::vector<std::shared_ptr<GstChannel>>& channels) {
  const auto now = Clock::now();
  bool gone = disconnectedSince_ && now - *disconnectedSince_ > options_.disconnectedGrace;
  for (auto& c : channels) gone = c->stalled(options_.sendStall) || gone;
  // Silence counts only once the peer has been heard: until then ICE's own checks decide.
  if (auto last = heard_->last()) {
    if (now - *last > options_.silenceLimit) {
      gone = true;
    } else if (now - *last > options_.probeAfter && now - lastProbe_ > options_.probeAfter &&
               !channels.empty()) {
      probeChannel(channels)->probe();
      lastProbe_ = now;
    }
  }
  return gone;
}

}  // namespace tarnu::webrtc::gst
