#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/image.h"
#include "stream/encoder.h"
#include "webrtc/peer_connection.h"

namespace tarnu::agentcore {

// The frame rate of a stream: `fps` when it is from 1 to 60, otherwise 30.
int streamFps(std::string_view fps);
// The widest frame of a stream: `maxw` when it is above 0, otherwise 1600; no upper limit.
int streamMaxWidth(std::string_view maxw);

// One ICE server with the URLs of TARNU_STUN split at every comma (nothing trimmed, empty pieces
// kept) when it is set and not empty, otherwise the built-in STUN servers.
std::vector<webrtc::ICEServer> ICEServers();

// The WebRTC stack this build runs the direct stream on.
webrtc::PeerFactory hostPeerFactory();

// Room for exactly one pending key-frame request: the input channel offers without waiting (a
// second request while one is pending is dropped), the stream loop takes without waiting.
class KeyframeRequests {
 public:
  void offer() { pending_.store(true); }
  bool take() { return pending_.exchange(false); }

 private:
  std::atomic<bool> pending_{false};
};

// The running direct stream, held by the session.
struct RtcState {
  std::shared_ptr<webrtc::PeerConnection> pc;
  core::ContextPtr ctx;  // cancelling it ends the stream

  RtcState(std::shared_ptr<webrtc::PeerConnection> p, core::ContextPtr c)
      : pc(std::move(p)), ctx(std::move(c)) {}
  RtcState(const RtcState&) = delete;
  RtcState& operator=(const RtcState&) = delete;
  ~RtcState() {
    ctx->cancel();
    pc->close();
  }
};

// The largest data-channel message every stack takes: without a negotiated maximum, webrtcbin
// refuses larger messages both ways.
inline constexpr std::size_t kMaxChannelMessage = 65536;

// Makes every tile message of a frame fit into `limit` bytes: a tile whose message is larger is
// encoded again from the frame with a lower JPEG quality, until it fits. The error when even the
// lowest quality does not fit.
core::Result<> fitTileMessages(const core::Image& frame, std::vector<stream::Message>& messages,
                               std::size_t limit = kMaxChannelMessage);

}  // namespace tarnu::agentcore
