#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/peer_connection.h"

namespace tarnu::testing {

using namespace std::chrono_literals;

// A data channel that records what is sent on it; the test opens it, feeds it messages and sets
// how much waits in its send queue.
class FakeDataChannel final : public webrtc::DataChannel {
 public:
  struct Sent {
    bool text;
    std::vector<std::uint8_t> bytes;
    std::string str() const { return std::string(bytes.begin(), bytes.end()); }
  };

  explicit FakeDataChannel(std::string label) : label_(std::move(label)) {}

  std::string label() const override { return label_; }
  void onOpen(std::function<void()> fn) override {
    bool now;
    {
      std::lock_guard lock(mu_);
      onOpen_ = std::move(fn);
      now = open_;
    }
    if (now) fireOpen();
  }
  void onMessage(std::function<void(std::span<const std::uint8_t>)> fn) override {
    std::lock_guard lock(mu_);
    onMessage_ = std::move(fn);
  }
  core::Result<> sendText(std::string_view text) override {
    return record(true, std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  core::Result<> sendBytes(std::span<const std::uint8_t> bytes) override {
    return record(false, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  std::uint64_t bufferedAmount() const override { return buffered_.load(); }
  bool isOpen() const override {
    std::lock_guard lock(mu_);
    return open_;
  }

  // --- The test's side ---

  // Opens the channel; the open callback runs once however often this is called.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    fireOpen();
  }
  void closeChannel() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void receive(std::string_view text) {
    std::function<void(std::span<const std::uint8_t>)> fn;
    {
      std::lock_guard lock(mu_);
      fn = onMessage_;
    }
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    if (fn) fn(bytes);
  }
  void setBuffered(std::uint64_t n) { buffered_ = n; }
  // A viewer that stops reading: from now on, whatever is sent stays in the queue.
  void stall() { stalled_ = true; }
  void failSends() { failSends_ = true; }
  bool hasMessageCallback() const {
    std::lock_guard lock(mu_);
    return static_cast<bool>(onMessage_);
  }
  bool hasOpenCallback() const {
    std::lock_guard lock(mu_);
    return static_cast<bool>(onOpen_);
  }
  int openCalls() const { return openCalls_.load(); }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits until `pred` holds for what was sent, at most `timeout`.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(sent_); });
  }

 private:
  core::Result<> record(bool text, std::vector<std::uint8_t> bytes) {
    if (failSends_) return core::fail("send failed");
    if (stalled_) buffered_ += bytes.size();
    {
      std::lock_guard lock(mu_);
      sent_.push_back(Sent{text, std::move(bytes)});
    }
    cv_.notify_all();
    return {};
  }
  void fireOpen() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (!onOpen_ || opened_) return;
      opened_ = true;
      fn = onOpen_;
    }
    ++openCalls_;
    fn();
  }

  const std::string label_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool opened_ = false;
  std::function<void()> onOpen_;
  std::function<void(std::span<const std::uint8_t>)> onMessage_;
  std::vector<Sent> sent_;
  std::atomic<std::uint64_t> buffered_{0};
  std::atomic<bool> failSends_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<int> openCalls_{0};
};

// A peer connection that answers every offer with a fixed text and lets the test open channels
// and change states. As a real stack, it fails every step once it is closed.
class FakePeer final : public webrtc::PeerConnection {
 public:
  // The steps of an answer, in their order.
  enum class Step { kSetRemoteOffer, kCreateAnswer, kSetLocalAnswer, kLocalDescription };

  // With holdGathering, candidate gathering never completes: the agent waits out its bound.
  explicit FakePeer(std::vector<webrtc::ICEServer> servers, bool holdGathering = false)
      : servers(std::move(servers)), holdGathering_(holdGathering) {}

  void onICEConnectionStateChange(std::function<void(const std::string&)> fn) override {
    std::lock_guard lock(mu_);
    onIce_ = std::move(fn);
  }
  void onConnectionStateChange(std::function<void(webrtc::PeerState)> fn) override {
    std::lock_guard lock(mu_);
    onState_ = std::move(fn);
  }
  void onDataChannel(std::function<void(std::shared_ptr<webrtc::DataChannel>)> fn) override {
    std::lock_guard lock(mu_);
    onChannel_ = std::move(fn);
  }
  core::Result<> setRemoteOffer(const std::string& sdp) override {
    std::unique_lock lock(mu_);
    if (auto entered = enter(lock, Step::kSetRemoteOffer); !entered) return entered;
    offer = sdp;
    if (sdp == "bad offer") return core::fail("webrtc: unreadable SDP");
    return {};
  }
  core::Result<std::string> createAnswer() override {
    std::unique_lock lock(mu_);
    if (auto entered = enter(lock, Step::kCreateAnswer); !entered)
      return std::unexpected(entered.error());
    return std::string("answer-sdp");
  }
  std::shared_ptr<webrtc::Signal> gatheringComplete() override {
    auto s = std::make_shared<webrtc::Signal>();
    if (!holdGathering_) s->fire();
    gathering_.store(true);
    return s;
  }
  core::Result<> setLocalAnswer(const std::string& sdp) override {
    std::unique_lock lock(mu_);
    if (auto entered = enter(lock, Step::kSetLocalAnswer); !entered) return entered;
    local = sdp;
    return {};
  }
  core::Result<std::string> localDescription() override {
    std::unique_lock lock(mu_);
    if (auto entered = enter(lock, Step::kLocalDescription); !entered)
      return std::unexpected(entered.error());
    return local + " with candidates";
  }
  std::optional<core::Error> failure() const override {
    std::lock_guard lock(mu_);
    return failure_;
  }
  void close() override {
    {
      std::lock_guard lock(mu_);
      for (auto& ch : channels_) ch->closeChannel();  // as a real stack, channels end with it
      closed_ = true;
      onIce_ = nullptr;
      onState_ = nullptr;
      onChannel_ = nullptr;
    }
    stepCv_.notify_all();
  }

  // --- The test's side ---

  // The remote peer opens a channel with this label; it is open at once unless `open` is false.
  std::shared_ptr<FakeDataChannel> openChannel(const std::string& label, bool open = true) {
    auto ch = std::make_shared<FakeDataChannel>(label);
    std::function<void(std::shared_ptr<webrtc::DataChannel>)> fn;
    {
      std::lock_guard lock(mu_);
      fn = onChannel_;
    }
    {
      std::lock_guard lock(mu_);
      channels_.push_back(ch);
    }
    if (fn) fn(ch);
    if (open) ch->open();
    return ch;
  }
  void setState(webrtc::PeerState s) {
    std::function<void(webrtc::PeerState)> fn;
    {
      std::lock_guard lock(mu_);
      fn = onState_;
    }
    if (fn) fn(s);
  }
  // The stack ends the connection itself, saying why.
  void fail(const std::string& why) {
    {
      std::lock_guard lock(mu_);
      failure_ = core::Error{why};
    }
    setState(webrtc::PeerState::kFailed);
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The agent has asked for the end of gathering, so it is waiting for it (or done).
  bool gathering() const { return gathering_.load(); }
  // That step waits, once entered, until the peer is closed (as webrtcbin may wait for an
  // operation it never runs), then fails.
  void holdIn(Step step) {
    std::lock_guard lock(mu_);
    hold_ = step;
  }
  // Waits until the agent has entered that step, at most `timeout`.
  bool waitEntered(Step step, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return stepCv_.wait_for(lock, timeout, [&] {
      return std::find(entered_.begin(), entered_.end(), step) != entered_.end();
    });
  }
  // The steps the agent entered, in order.
  std::vector<Step> entered() const {
    std::lock_guard lock(mu_);
    return entered_;
  }

  const std::vector<webrtc::ICEServer> servers;
  std::string offer;
  std::string local;

 private:
  // With mu_ held: records the step, holds it when asked to, and fails it once closed.
  core::Result<> enter(std::unique_lock<std::mutex>& lock, Step step) {
    entered_.push_back(step);
    stepCv_.notify_all();
    if (hold_ == step) stepCv_.wait_for(lock, 30s, [this] { return closed_; });
    if (closed_) return core::fail("webrtc: the peer connection is closed");
    return {};
  }

  const bool holdGathering_;
  std::atomic<bool> gathering_{false};
  mutable std::mutex mu_;
  std::condition_variable stepCv_;
  std::optional<Step> hold_;
  std::vector<Step> entered_;
  bool closed_ = false;
  std::optional<core::Error> failure_;
  std::vector<std::shared_ptr<FakeDataChannel>> channels_;
  std::function<void(const std::string&)> onIce_;
  std::function<void(webrtc::PeerState)> onState_;
  std::function<void(std::shared_ptr<webrtc::DataChannel>)> onChannel_;
};

// Makes fake peers and keeps each for the test.
class FakePeers {
 public:
  webrtc::PeerFactory factory() {
    return [this](const std::vector<webrtc::ICEServer>& servers)
               -> core::Result<std::shared_ptr<webrtc::PeerConnection>> {
      std::lock_guard lock(mu_);
      if (fail_) return core::fail("webrtc: no stack");
      peers_.push_back(std::make_shared<FakePeer>(servers, holdGathering_));
      return peers_.back();
    };
  }
  void failCreation() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  // Peers made from now on never complete gathering.
  void holdGathering() {
    std::lock_guard lock(mu_);
    holdGathering_ = true;
  }
  std::vector<std::shared_ptr<FakePeer>> peers() const {
    std::lock_guard lock(mu_);
    return peers_;
  }
  std::shared_ptr<FakePeer> last() const {
    std::lock_guard lock(mu_);
    return peers_.empty() ? nullptr : peers_.back();
  }

 private:
  mutable std::mutex mu_;
  bool fail_ = false;
  bool holdGathering_ = false;
  std::vector<std::shared_ptr<FakePeer>> peers_;
};

}  // namespace tarnu::testing
