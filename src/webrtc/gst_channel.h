// One data channel of the webrtcbin peer.
#pragma once

#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "webrtc/gst_hooks.h"
#include "webrtc/peer_connection.h"

namespace tarnu::webrtc::gst {

class Tasks;

// Its signals are handed to the peer's task, which runs the registered callbacks.
class GstChannel final : public DataChannel, public std::enable_shared_from_this<GstChannel> {
 public:
  GstChannel(GstWebRTCDataChannel* ch, std::weak_ptr<Tasks> tasks);
  ~GstChannel() override;

  void hook();
  void unhook();

  std::string label() const override { return label_; }
  void onOpen(std::function<void()> fn) override;
  void onMessage(std::function<void(std::span<const std::uint8_t>)> fn) override;
  core::Result<> sendText(std::string_view text) override;
  core::Result<> sendBytes(std::span<const std::uint8_t> bytes) override;

  // A one-byte binary message that the peer's transport acknowledges; the viewer ignores it.
  // (An empty message would be the natural probe, but webrtcbin 1.22 fails to send one and
  // closes the channel.)
  void probe();

  std::uint64_t bufferedAmount() const override;
  bool isOpen() const override;

  // On the peer's task. The open callback runs once, whether the channel was handed over open or
  // opened later.
  void opened();
  void deliver(const std::vector<std::uint8_t>& bytes);

  // The send queue's progress, checked once a second on the peer's task: true once bytes have
  // waited without any of them leaving for longer than `limit`.
  bool stalled(std::chrono::milliseconds limit);

 private:
  GstWebRTCDataChannel* ch_;
  std::weak_ptr<Tasks> tasks_;
  std::string label_;
  std::mutex mu_;
  std::vector<Hook> hooks_;
  std::function<void()> onOpen_;
  bool openFired_ = false;
  std::function<void(std::span<const std::uint8_t>)> onMessage_;
  std::uint64_t lastAmount_ = 0;
  Clock::time_point since_ = Clock::now();
};

}  // namespace tarnu::webrtc::gst
