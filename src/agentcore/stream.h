#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agentcore/capture.h"
#include "agentcore/input.h"
#include "agentcore/presence.h"
#include "core/context.h"
#include "platform/bridge.h"
#include "stream/codec.h"
#include "webrtc/peer_connection.h"

namespace tarnu::agentcore {

// The frame rate of a stream: `fps` when it is from 1 to 60, otherwise 30.
int streamFps(std::string_view fps);
// The widest frame of a stream: `maxw` when it is above 0, otherwise 1600; no upper limit.
int streamMaxWidth(std::string_view maxw);

// One ICE server with the URLs of TARNU_STUN split at every comma (nothing trimmed, empty pieces
// kept) when it is set and not empty, otherwise the built-in STUN servers.
std::vector<webrtc::ICEServer> ICEServers();

// Room for exactly one pending key-frame request: the input channel offers without waiting (a
// second request while one is pending is dropped), the stream loop takes without waiting.
class KeyframeRequests {
 public:
  void offer() { pending_.store(true); }
  bool take() { return pending_.exchange(false); }

 private:
  std::atomic<bool> pending_{false};
};

// The viewer's latest acknowledgement of a video frame, from the peer's task to the stream loop:
// the frame's number and when it came. The latest speaks for those before it.
class FrameAcks {
 public:
  struct Ack {
    std::uint32_t frame = 0;
    std::chrono::steady_clock::time_point at;
  };
  void offer(Ack ack) {
    std::lock_guard lock(mu_);
    latest_ = ack;
  }
  std::optional<Ack> take() {
    std::lock_guard lock(mu_);
    return std::exchange(latest_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<Ack> latest_;
};

// Input events of the viewer waiting to be posted. Bounded: a pointer move replaces a move still
// waiting right before it, and beyond the limit events are dropped, so a flood on the input
// channel neither grows memory nor delays what follows by more than the limit.
class InputQueue {
 public:
  static constexpr std::size_t kLimit = 256;

  // False when the event was dropped.
  bool push(InputEvent ev);
  // The next event, waiting for one; nothing once ctx has ended or the queue is closed.
  std::optional<InputEvent> pop(const core::ContextPtr& ctx);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<InputEvent> events_;
  bool closed_ = false;
};

// What a direct stream uses of the session.
struct StreamHost {
  std::shared_ptr<CaptureHub> captures;
  std::shared_ptr<Presence> presence;        // the supporter's, as their access holds it
  std::shared_ptr<platform::Bridge> bridge;  // where the viewer's input goes
  platform::KeyTable keys;                   // the codes of its keys
  std::chrono::milliseconds keyFrameInterval;
};

// One direct stream to one supporter's viewer: the peer connection, the loop that sends the
// screen on the "video" channel and the task that posts what arrives on the "input" channel. It
// lives under the context of the supporter's access, so the end of the access ends it.
class DirectStream : public std::enable_shared_from_this<DirectStream> {
 public:
  struct Settings {
    int display = 0;
    int maxW = 0;
    int fps = 0;
    // What the viewer decodes, picked from the codecs it listed; tiles, unannounced, when it
    // listed none.
    std::optional<stream::Codec> codec;
  };

  DirectStream(StreamHost host, const core::ContextPtr& access,
               std::shared_ptr<webrtc::PeerConnection> pc, Settings settings);
  ~DirectStream();
  DirectStream(const DirectStream&) = delete;
  DirectStream& operator=(const DirectStream&) = delete;

  // Answers the viewer's offer; the answer carries the candidates gathered within gatherWait.
  core::Result<std::string> answer(const std::string& offer, std::chrono::milliseconds gatherWait);
  // Ends the stream: nothing more is sent or posted, the peer connection is closed and the
  // stream's tasks have ended when it returns. Any number of calls, never from its own tasks.
  void close();
  // Why the WebRTC stack ended the stream itself (a viewer it refused), for the supporter.
  std::optional<core::Error> failure() const { return pc_->failure(); }

 private:
  void channel(const std::shared_ptr<webrtc::DataChannel>& ch);
  void received(std::span<const std::uint8_t> bytes);
  void videoOpen(const std::shared_ptr<webrtc::DataChannel>& video);
  void sendLoop(const std::shared_ptr<webrtc::DataChannel>& video);
  void inputLoop();

  const StreamHost host_;
  const core::ContextPtr ctx_;  // cancelling it ends the stream
  const std::shared_ptr<webrtc::PeerConnection> pc_;
  const Settings settings_;
  KeyframeRequests keys_;
  FrameAcks acks_;
  InputQueue input_;

  std::mutex mu_;
  // Guarded by mu_:
  bool closed_ = false;
  std::thread sender_;
  std::thread poster_;
};

// The largest data-channel message every stack takes: without a negotiated maximum, webrtcbin
// refuses larger messages both ways.
inline constexpr std::size_t kMaxChannelMessage = 65536;

}  // namespace tarnu::agentcore
