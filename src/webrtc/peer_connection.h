#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnu::webrtc {

// What the direct stream asks of a WebRTC stack: an answering peer connection whose data channels
// the remote peer opens. No media. Callbacks run on the stack's own task, one at a time; they must
// not block for long, and they may be registered only before the remote offer is set.

// The connection states the stream tells apart; the stack may report others as kOther.
enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed, kOther };

// A one-shot signal: fired once, waited on by anyone.
class Signal {
 public:
  void fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  // True when the signal fired within timeout.
  bool waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return fired_; });
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  // Runs fn once when the channel is open: at once when it already is.
  virtual void onOpen(std::function<void()> fn) = 0;
  // Runs fn for every received message, text or binary alike, with its bytes.
  virtual void onMessage(std::function<void(std::span<const std::uint8_t>)> fn) = 0;
  virtual core::Result<> sendText(std::string_view text) = 0;
  virtual core::Result<> sendBytes(std::span<const std::uint8_t> bytes) = 0;
  // Bytes queued for sending but not yet sent.
  virtual std::uint64_t bufferedAmount() const = 0;
  virtual bool isOpen() const = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // The ICE connection state by its name ("checking", "connected", …), for debug output.
  virtual void onICEConnectionStateChange(std::function<void(const std::string&)> fn) = 0;
  virtual void onConnectionStateChange(std::function<void(PeerState)> fn) = 0;
  // A data channel the remote peer opened.
  virtual void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) = 0;

  virtual core::Result<> setRemoteOffer(const std::string& sdp) = 0;
  // The answer's SDP text.
  virtual core::Result<std::string> createAnswer() = 0;
  // Fires when candidate gathering is complete; obtained before the local description is set.
  virtual std::shared_ptr<Signal> gatheringComplete() = 0;
  virtual core::Result<> setLocalAnswer(const std::string& sdp) = 0;
  // The current local description with the candidates gathered so far.
  virtual core::Result<std::string> localDescription() = 0;
  // Why the stack itself ended the connection (a remote certificate that does not match the
  // offer); nothing while it runs or when it ended for any other reason.
  virtual std::optional<core::Error> failure() const = 0;
  // Ends the connection and every callback; safe to call more than once, also while another
  // thread is in one of the operations above: that one returns an error then, as does any later.
  virtual void close() = 0;
};

// One ICE server entry: its URLs ("stun:host:port", "turn:host:port").
struct ICEServer {
  std::vector<std::string> urls;
};

using PeerFactory = std::function<core::Result<std::shared_ptr<PeerConnection>>(
    const std::vector<ICEServer>& servers)>;

}  // namespace tarnu::webrtc
