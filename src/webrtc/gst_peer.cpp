// webrtcbin as a data-channel-only answerer.
//
// webrtcbin calls its signal handlers on its own threads (and on libnice's). A handler here only
// copies what it got and hands it to the peer's own task, which runs the registered callbacks one
// at a time; no handler waits on a webrtcbin promise, and nothing in a handler can end the
// pipeline. Promises are waited on only by the caller of the PeerConnection operations, and
// never past the close of the peer.
#define GST_USE_UNSTABLE_API
#include "webrtc/gst_peer.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <nice/agent.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "webrtc/certificate.h"
#include "webrtc/sdp.h"

namespace tarnu::webrtc {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCertificateMismatch = "webrtc: peer certificate does not match the offer";
constexpr const char* kClosed = "webrtc: the peer connection is closed";
// Far beyond what one step of webrtcbin takes: only a stack that stopped answering reaches it.
constexpr auto kStepLimit = std::chrono::seconds(10);

void initGStreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// True when no interface but loopback is up with an address: libnice leaves loopback out of its
// candidates, so a viewer on this machine would find nothing to connect to.
bool onlyLoopback() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool other = false;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    if (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6) other = true;
  }
  freeifaddrs(list);
  return !other;
}

std::string errorText(GError* err, const char* fallback) {
  std::string text = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return text;
}

// Wakes every wait for a reply of webrtcbin; closed with the peer.
struct Waits {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // guarded by mu

  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

// One operation's promise for webrtcbin and the wait for its reply. webrtcbin drops an operation
// it has not run yet when its pipeline stops, without a reply; so the wait also ends with the
// close of the peer, and past kStepLimit in any case.
class Pending {
 public:
  explicit Pending(std::shared_ptr<Waits> waits)
      : waits_(waits), answer_(new Answer{std::move(waits)}) {
    promise_ = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) { static_cast<Answer*>(data)->arrived(); }, answer_,
        [](gpointer data) { delete static_cast<Answer*>(data); });
  }
  ~Pending() { gst_promise_unref(promise_); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  GstPromise* promise() const { return promise_; }

  // The reply (owned by the promise), or why there is none.
  core::Result<const GstStructure*> reply(const char* what) {
    bool arrived = false;
    bool closed = false;
    {
      std::unique_lock lock(waits_->mu);
      waits_->cv.wait_for(lock, kStepLimit, [&] { return answer_->done || waits_->closed; });
      arrived = answer_->done;
      closed = waits_->closed;
    }
    if (closed || !arrived) {
      gst_promise_interrupt(promise_);  // a late reply is dropped
      return core::fail(closed ? kClosed : std::string("webrtc: ") + what + " took too long");
    }
    if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED)
      return core::fail(std::string("webrtc: ") + what + " failed");
    const GstStructure* reply = gst_promise_get_reply(promise_);
    if (reply && gst_structure_has_field(reply, "error")) {
      GError* err = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
      return core::fail("webrtc: " + errorText(err, what));
    }
    return reply;
  }

 private:
  // Owned by the promise, which webrtcbin may answer after the wait has given up.
  struct Answer {
    std::shared_ptr<Waits> waits;
    bool done = false;  // guarded by waits->mu

    void arrived() {
      {
        std::lock_guard lock(waits->mu);
        done = true;
      }
      waits->cv.notify_all();
    }
  };

  const std::shared_ptr<Waits> waits_;
  Answer* const answer_;
  GstPromise* promise_ = nullptr;
};

std::string iceStateName(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return "closed";
  }
  return "unknown";
}

PeerState peerState(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerState::kNew;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerState::kConnecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerState::kConnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerState::kDisconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerState::kFailed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerState::kClosed;
  }
  return PeerState::kOther;
}

// The data of a signal handler: a weak reference, so that a late signal finds nothing.
template <class T>
struct Weak {
  std::weak_ptr<T> ref;
};

template <class T>
std::shared_ptr<T> lock(gpointer data) {
  return static_cast<Weak<T>*>(data)->ref.lock();
}

// A handler connection that can be undone.
struct Hook {
  gpointer instance;  // holds a reference
  gulong id;
};

template <class T>
Hook connect(gpointer instance, const char* signal, GCallback cb, std::weak_ptr<T> ref) {
  gulong id = g_signal_connect_data(
      instance, signal, cb, new Weak<T>{std::move(ref)},
      [](gpointer data, GClosure*) { delete static_cast<Weak<T>*>(data); }, GConnectFlags(0));
  return Hook{g_object_ref(instance), id};
}

void disconnect(std::vector<Hook>& hooks) {
  for (auto& h : hooks) {
    if (g_signal_handler_is_connected(h.instance, h.id))
      g_signal_handler_disconnect(h.instance, h.id);
    g_object_unref(h.instance);
  }
  hooks.clear();
}

// The peer's own task: runs posted work in order, and a tick once a second whatever waits.
class Worker {
 public:
  explicit Worker(std::function<void()> tick) : state_(std::make_shared<State>()) {
    state_->thread = std::thread([s = state_, tick = std::move(tick)] { run(*s, tick); });
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { stop(); }

  // Received messages wait at most this many at once; a flood beyond it is dropped, so memory
  // stays bounded and the states that follow it are not held up behind it.
  static constexpr std::size_t kMaxWaitingMessages = 1024;

  void post(std::function<void()> fn) { push(std::move(fn), false); }
  void postMessage(std::function<void()> fn) { push(std::move(fn), true); }

  // Drops work not yet started; waits for the task to end unless called on it.
  void stop() {
    std::deque<Work> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->stopping = true;
      state_->messages = 0;
      dropped.swap(state_->queue);
      state_->cv.notify_one();
    }
    dropped.clear();
    if (!state_->thread.joinable()) return;
    if (state_->thread.get_id() == std::this_thread::get_id()) {
      state_->thread.detach();
    } else {
      state_->thread.join();
    }
  }

 private:
  struct Work {
    std::function<void()> fn;
    bool message;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Work> queue;
    std::size_t messages = 0;  // received messages in the queue
    bool stopping = false;
    std::thread thread;
  };

  void push(std::function<void()> fn, bool message) {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    if (message && state_->messages >= kMaxWaitingMessages) return;
    state_->messages += message ? 1 : 0;
    state_->queue.push_back(Work{std::move(fn), message});
    state_->cv.notify_one();
  }

  static void run(State& s, const std::function<void()>& tick) {
    auto nextTick = Clock::now() + 1s;
    std::unique_lock lock(s.mu);
    while (!s.stopping) {
      const bool due = Clock::now() >= nextTick;
      if (s.queue.empty() && !due) {
        s.cv.wait_until(lock, nextTick);
        continue;
      }
      std::function<void()> fn;
      if (due) {
        fn = tick;
        nextTick = Clock::now() + 1s;
      } else {
        fn = std::move(s.queue.front().fn);
        s.messages -= s.queue.front().message ? 1 : 0;
        s.queue.pop_front();
      }
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::shared_ptr<State> state_;
};

class Core;

class GstChannel final : public DataChannel, public std::enable_shared_from_this<GstChannel> {
 public:
  GstChannel(GstWebRTCDataChannel* ch, std::weak_ptr<Core> core)
      : ch_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch))), core_(std::move(core)) {
    gchar* label = nullptr;
    g_object_get(ch_, "label", &label, nullptr);
    label_ = label ? label : "";
    g_free(label);
  }
  ~GstChannel() override {
    disconnect(hooks_);
    g_object_unref(ch_);
  }

  void hook();
  void unhook() {
    std::lock_guard lock(mu_);
    disconnect(hooks_);
    onOpen_ = nullptr;
    onMessage_ = nullptr;
  }

  std::string label() const override { return label_; }

  void onOpen(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      onOpen_ = std::move(fn);
    }
    if (isOpen()) opened();
  }

  void onMessage(std::function<void(std::span<const std::uint8_t>)> fn) override {
    std::lock_guard lock(mu_);
    onMessage_ = std::move(fn);
  }

  core::Result<> sendText(std::string_view text) override {
    GError* err = nullptr;
    std::string copy(text);
    if (!gst_webrtc_data_channel_send_string_full(ch_, copy.c_str(), &err))
      return core::fail("webrtc: " + errorText(err, "send failed"));
    return {};
  }

  core::Result<> sendBytes(std::span<const std::uint8_t> bytes) override {
    GError* err = nullptr;
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    gboolean ok = gst_webrtc_data_channel_send_data_full(ch_, data, &err);
    g_bytes_unref(data);
    if (!ok) return core::fail("webrtc: " + errorText(err, "send failed"));
    return {};
  }

  // A one-byte binary message that the peer's transport acknowledges; the viewer ignores it.
  // (An empty message would be the natural probe, but webrtcbin 1.22 fails to send one and
  // closes the channel.)
  void probe() {
    if (!isOpen()) return;
    static const std::uint8_t zero = 0;
    GBytes* data = g_bytes_new_static(&zero, 1);
    (void)gst_webrtc_data_channel_send_data_full(ch_, data, nullptr);
    g_bytes_unref(data);
  }

  std::uint64_t bufferedAmount() const override {
    guint64 amount = 0;
    g_object_get(ch_, "buffered-amount", &amount, nullptr);
    return amount;
  }

  bool isOpen() const override {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(ch_, "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }

  // On the peer's task. The open callback runs once, whether the channel was handed over open or
  // opened later.
  void opened() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (!onOpen_ || openFired_) return;
      openFired_ = true;
      fn = onOpen_;
    }
    fn();
  }

  void deliver(const std::vector<std::uint8_t>& bytes) {
    std::function<void(std::span<const std::uint8_t>)> fn;
    {
      std::lock_guard lock(mu_);
      fn = onMessage_;
    }
    if (fn) fn(bytes);
  }

  // The send queue's progress, checked once a second on the peer's task: true once bytes have
  // waited without any of them leaving for longer than `limit`.
  bool stalled(std::chrono::milliseconds limit) {
    auto amount = bufferedAmount();
    auto now = Clock::now();
    if (amount == 0 || amount < lastAmount_) {
      lastAmount_ = amount;
      since_ = now;
      return false;
    }
    if (amount > lastAmount_) {
      if (lastAmount_ == 0) since_ = now;  // the queue starts filling
      lastAmount_ = amount;
      return false;
    }
    return now - since_ > limit;
  }

 private:
  GstWebRTCDataChannel* ch_;
  std::weak_ptr<Core> core_;
  std::string label_;
  std::mutex mu_;
  std::vector<Hook> hooks_;
  std::function<void()> onOpen_;
  bool openFired_ = false;
  std::function<void(std::span<const std::uint8_t>)> onMessage_;
  std::uint64_t lastAmount_ = 0;
  Clock::time_point since_ = Clock::now();
};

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

// What the signal handlers reach: the callbacks, the task and the liveness bookkeeping. It owns
// no GStreamer element, so a handler's short-lived reference never ends the pipeline.
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(PeerOptions options) : options_(options) { g_weak_ref_init(&pipeline_, nullptr); }
  ~Core() { g_weak_ref_clear(&pipeline_); }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void setPipeline(GstElement* pipeline) { g_weak_ref_set(&pipeline_, pipeline); }
  void expect(std::vector<Fingerprint> fingerprints) {
    std::lock_guard lock(mu_);
    expected_ = std::move(fingerprints);
  }
  std::shared_ptr<std::atomic<bool>> verified() const { return verified_; }

  // The remote certificate, once DTLS connected. Checked on the transport's thread, so that the
  // gate opens before the peer's next packet; a mismatch ends the connection.
  void certificate(const std::string& pem) {
    std::vector<Fingerprint> expected;
    {
      std::lock_guard lock(mu_);
      expected = expected_;
    }
    if (certificateMatches(pem, expected)) {
      verified_->store(true);
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (!failure_) failure_ = core::Error{kCertificateMismatch};
    }
    post([self = shared_from_this()] { self->refuse(); });
  }

  std::optional<core::Error> failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

  void start() {
    worker_ = std::make_unique<Worker>([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->tick();
    });
  }

  void post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (worker_) worker_->post(std::move(fn));
  }
  void postMessage(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (worker_) worker_->postMessage(std::move(fn));
  }

  void stop() {
    std::unique_ptr<Worker> worker;
    std::vector<std::shared_ptr<GstChannel>> channels;
    {
      std::lock_guard lock(mu_);
      worker = std::move(worker_);
      channels.swap(channels_);
      onIce_ = nullptr;
      onState_ = nullptr;
      onChannel_ = nullptr;
      stopped_ = true;
    }
    for (auto& c : channels) c->unhook();
    worker.reset();  // joins the task unless this is it
  }

  void adopt(GstWebRTCDataChannel* ch) {
    auto channel = std::make_shared<GstChannel>(ch, weak_from_this());
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      channels_.push_back(channel);
    }
    channel->hook();
    post([self = shared_from_this(), channel] {
      std::function<void(std::shared_ptr<DataChannel>)> fn;
      {
        std::lock_guard lock(self->mu_);
        fn = self->onChannel_;
      }
      if (fn) fn(channel);
    });
  }

  void iceState(GstWebRTCICEConnectionState s) {
    post([self = shared_from_this(), s] {
      std::function<void(const std::string&)> fn;
      {
        std::lock_guard lock(self->mu_);
        fn = self->onIce_;
        if (s == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED) {
          if (!self->disconnectedSince_) self->disconnectedSince_ = Clock::now();
        } else {
          self->disconnectedSince_.reset();
        }
      }
      if (fn) fn(iceStateName(s));
      if (s == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED ||
          s == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED)
        self->report(PeerState::kFailed);
    });
  }

  // The state reported to the stream; failed and closed are final.
  void report(PeerState s) {
    std::function<void(PeerState)> fn;
    {
      std::lock_guard lock(mu_);
      if (final_) return;
      if (s == PeerState::kFailed || s == PeerState::kClosed) final_ = true;
      fn = onState_;
    }
    if (fn) fn(s);
  }

  void reportLater(PeerState s) {
    post([self = shared_from_this(), s] { self->report(s); });
  }

  void gathered() {
    std::shared_ptr<Signal> signal;
    {
      std::lock_guard lock(mu_);
      signal = gathered_;
    }
    signal->fire();
  }

  void candidate(unsigned mline, std::string line) {
    std::lock_guard lock(mu_);
    candidates_.emplace_back(mline, std::move(line));
  }

  std::vector<std::pair<unsigned, std::string>> candidates() {
    std::lock_guard lock(mu_);
    return candidates_;
  }

  std::shared_ptr<Heard> heard() const { return heard_; }

  std::shared_ptr<Signal> gatheredSignal() {
    std::lock_guard lock(mu_);
    return gathered_;
  }

  void setIce(std::function<void(const std::string&)> fn) {
    std::lock_guard lock(mu_);
    onIce_ = std::move(fn);
  }
  void setState(std::function<void(PeerState)> fn) {
    std::lock_guard lock(mu_);
    onState_ = std::move(fn);
  }
  void setChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
    std::lock_guard lock(mu_);
    onChannel_ = std::move(fn);
  }

 private:
  // A viewer that vanished without closing: nothing arrives from it any more (on a static screen
  // after a probe that a live peer would acknowledge), the ICE transport stays disconnected, or
  // a send queue stops draining.
  void tick() {
    std::vector<std::shared_ptr<GstChannel>> channels;
    bool gone = false;
    const auto now = Clock::now();
    {
      std::lock_guard lock(mu_);
      channels = channels_;
      gone = disconnectedSince_ && now - *disconnectedSince_ > options_.disconnectedGrace;
    }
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
    if (gone) report(PeerState::kFailed);
  }

  // The viewer only sends on "input", so a probe there is the least in its way.
  static std::shared_ptr<GstChannel> probeChannel(
      const std::vector<std::shared_ptr<GstChannel>>& channels) {
    for (const auto& c : channels)
      if (c->label() == "input" && c->isOpen()) return c;
    for (const auto& c : channels)
      if (c->isOpen()) return c;
    return channels.front();
  }

  // On the task: stops the pipeline, which the peer still owns, so nothing more goes to or comes
  // from the refused peer.
  void refuse() {
    if (auto* pipeline = static_cast<GstElement*>(g_weak_ref_get(&pipeline_))) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    report(PeerState::kFailed);
  }

  const PeerOptions options_;
  GWeakRef pipeline_;
  // Set once the remote certificate matched; until then nothing reaches the SCTP stack.
  const std::shared_ptr<std::atomic<bool>> verified_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu_;
  std::vector<Fingerprint> expected_;
  std::optional<core::Error> failure_;
  std::unique_ptr<Worker> worker_;
  std::vector<std::shared_ptr<GstChannel>> channels_;
  std::function<void(const std::string&)> onIce_;
  std::function<void(PeerState)> onState_;
  std::function<void(std::shared_ptr<DataChannel>)> onChannel_;
  std::shared_ptr<Signal> gathered_ = std::make_shared<Signal>();
  std::vector<std::pair<unsigned, std::string>> candidates_;
  std::optional<Clock::time_point> disconnectedSince_;
  const std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
  Clock::time_point lastProbe_{};  // on the task only
  bool final_ = false;
  bool stopped_ = false;
};

// --- Signal handlers: copy, hand over, return ---

void handleDataChannel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
  if (auto core = lock<Core>(data)) core->adopt(ch);
}

void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
  if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  if (auto core = lock<Core>(data)) core->gathered();
}

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  if (auto core = lock<Core>(data)) core->candidate(mline, candidate ? candidate : "");
}

void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &s, nullptr);
  if (auto core = lock<Core>(data)) core->reportLater(peerState(s));
}

void onIceTransportState(GObject* transport, GParamSpec*, gpointer data) {
  GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(transport, "state", &s, nullptr);
  if (auto core = lock<Core>(data)) core->iceState(s);
}

// A connected transport has the remote certificate to check; a remote close shows as the DTLS
// transport closing, not as a connection state.
void onDtlsState(GObject* transport, GParamSpec*, gpointer data) {
  GstWebRTCDTLSTransportState s = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(transport, "state", &s, nullptr);
  auto core = lock<Core>(data);
  if (!core) return;
  if (s == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) {
    gchar* pem = nullptr;
    g_object_get(transport, "remote-certificate", &pem, nullptr);
    core->certificate(pem ? pem : "");
    g_free(pem);
  } else if (s == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED ||
             s == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) {
    core->reportLater(PeerState::kFailed);
  }
}

// Every message is dropped here, so none piles up on a bus that nobody reads; an error (the SCTP
// encoder's, when the remote peer closed) ends the connection.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer data) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    if (auto core = static_cast<Weak<Core>*>(data)->ref.lock())
      core->reportLater(PeerState::kFailed);
  }
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

class GstPeer final : public PeerConnection {
 public:
  explicit GstPeer(PeerOptions options) : core_(std::make_shared<Core>(options)) { core_->start(); }
  ~GstPeer() override { close(); }

  // Before anyone else has the peer.
  core::Result<> init(const std::vector<ICEServer>& servers) {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_) {
      if (webrtc_) gst_object_unref(webrtc_);
      webrtc_ = nullptr;
      return core::fail(
          "webrtc: webrtcbin not available (gstreamer1.0-plugins-bad, gstreamer1.0-nice)");
    }
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    core_->setPipeline(pipeline_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    configureIce(servers);

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, onBusMessage, new Weak<Core>{core_},
                             [](gpointer data) { delete static_cast<Weak<Core>*>(data); });
    gst_object_unref(bus);

    std::weak_ptr<Core> weak = core_;
    keep(connect(webrtc_, "on-data-channel", G_CALLBACK(handleDataChannel), weak));
    keep(connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), weak));
    keep(connect(webrtc_, "on-ice-candidate", G_CALLBACK(onIceCandidate), weak));
    keep(connect(webrtc_, "notify::connection-state", G_CALLBACK(onConnectionState), weak));

    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return core::fail("webrtc: the pipeline did not start");
    return {};
  }

  void onICEConnectionStateChange(std::function<void(const std::string&)> fn) override {
    core_->setIce(std::move(fn));
  }
  void onConnectionStateChange(std::function<void(PeerState)> fn) override {
    core_->setState(std::move(fn));
  }
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) override {
    core_->setChannel(std::move(fn));
  }

  // An offer must name the certificate its peer will present: nothing else ties the DTLS
  // handshake to whoever sealed the offer.
  core::Result<> setRemoteOffer(const std::string& sdp) override {
    auto expected = strongFingerprints(fingerprints(sdp));
    if (expected.empty()) {
      return core::fail("webrtc: the offer names no SHA-256 or stronger certificate fingerprint");
    }
    core_->expect(std::move(expected));
    auto desc = description(GST_WEBRTC_SDP_TYPE_OFFER, stripMdnsCandidates(sdp));
    if (!desc) return std::unexpected(desc.error());
    auto done = call("set-remote-description", *desc, "set remote description");
    gst_webrtc_session_description_free(*desc);
    return done;
  }

  core::Result<std::string> createAnswer() override {
    auto webrtc = bin();
    if (!webrtc) return core::fail(kClosed);
    Pending pending(waits_);
    g_signal_emit_by_name(webrtc.get(), "create-answer", nullptr, pending.promise());
    auto reply = pending.reply("create answer");
    if (!reply) return std::unexpected(reply.error());
    GstWebRTCSessionDescription* answer = nullptr;
    if (*reply)
      gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (!answer) return core::fail("webrtc: no answer");
    std::string text = sdpText(*answer);
    gst_webrtc_session_description_free(answer);
    if (text.empty()) return core::fail("webrtc: no answer");
    return text;
  }

  std::shared_ptr<Signal> gatheringComplete() override { return core_->gatheredSignal(); }

  core::Result<> setLocalAnswer(const std::string& sdp) override {
    auto desc = description(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    if (!desc) return std::unexpected(desc.error());
    auto done = call("set-local-description", *desc, "set local description");
    gst_webrtc_session_description_free(*desc);
    if (!done) return done;
    auto webrtc = bin();
    if (!webrtc) return core::fail(kClosed);
    watchTransports(webrtc.get());
    return guardSctp(webrtc.get());
  }

  std::optional<core::Error> failure() const override { return core_->failure(); }

  core::Result<std::string> localDescription() override {
    auto webrtc = bin();
    if (!webrtc) return core::fail(kClosed);
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc.get(), "local-description", &desc, nullptr);
    if (!desc) return core::fail("webrtc: no local description");
    std::string text = sdpText(*desc);
    gst_webrtc_session_description_free(desc);
    for (const auto& [mline, line] : core_->candidates()) text = addCandidate(text, mline, line);
    return text;
  }

  // An operation in flight when the peer closes ends at once with an error; one that comes later
  // fails without reaching webrtcbin.
  void close() override {
    std::call_once(closed_, [this] {
      std::vector<Hook> hooks;
      {
        std::lock_guard lock(mu_);
        webrtc_ = nullptr;
        hooks.swap(hooks_);
      }
      waits_->close();
      disconnect(hooks);
      if (pipeline_) {
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
      }
      core_->report(PeerState::kClosed);
      core_->stop();
      if (pipeline_) gst_object_unref(pipeline_);
      pipeline_ = nullptr;
    });
  }

 private:
  // One STUN server (webrtcbin takes one), TURN servers added one by one; libnice's UPnP off, and
  // loopback offered when there is nothing else.
  void configureIce(const std::vector<ICEServer>& servers) {
    bool stunSet = false;
    for (const auto& server : servers) {
      for (const auto& url : server.urls) {
        if (auto stun = stunServerURI(url); !stun.empty() && !stunSet) {
          g_object_set(webrtc_, "stun-server", stun.c_str(), nullptr);
          stunSet = true;
        } else if (auto turn = turnServerURI(url); !turn.empty()) {
          gboolean added = FALSE;
          g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
        }
      }
    }
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (!ice) return;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
      NiceAgent* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent) {
        // UPnP discovery delays gathering and sends multicast; keep-alives as connectivity checks
        // let libnice notice a peer that stopped answering.
        g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
        if (onlyLoopback()) {
          NiceAddress addr;
          nice_address_init(&addr);
          if (nice_address_set_from_string(&addr, "127.0.0.1"))
            nice_agent_add_local_address(agent, &addr);
        }
        g_object_unref(agent);
      }
    }
    gst_object_unref(ice);
  }

  // The ICE state comes from the transport under the SCTP transport; webrtcbin's own ICE state
  // does not follow a data-only connection.
  void watchTransports(GstElement* webrtc) {
    if (watching_) return;
    GObject* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (!sctp) return;
    GObject* dtls = nullptr;
    g_object_get(sctp, "transport", &dtls, nullptr);
    if (dtls) {
      GObject* ice = nullptr;
      g_object_get(dtls, "transport", &ice, nullptr);
      std::weak_ptr<Core> weak = core_;
      keep(connect(dtls, "notify::state", G_CALLBACK(onDtlsState), weak));
      if (ice) {
        keep(connect(ice, "notify::state", G_CALLBACK(onIceTransportState), weak));
        g_object_unref(ice);
      }
      g_object_unref(dtls);
      watching_ = true;
    }
    g_object_unref(sctp);
    watchIncoming(webrtc);
  }

  // Every packet the transport receives from the peer (ICE's own checks never reach the
  // pipeline) marks the peer as heard.
  void watchIncoming(GstElement* webrtc) {
    forEachElement(webrtc, "nicesrc", [this](GstElement* nicesrc) {
      addProbe(nicesrc, "src", core_->heard(), [](const std::shared_ptr<Heard>& heard) {
        heard->now();
        return GST_PAD_PROBE_OK;
      });
    });
  }

  // Nothing the peer sends reaches the SCTP stack before its certificate matched the offer: no
  // association forms, so no channel opens on either side and no message passes either way.
  core::Result<> guardSctp(GstElement* webrtc) {
    int guarded = 0;
    forEachElement(webrtc, "sctpdec", [this, &guarded](GstElement* sctpdec) {
      guarded += addProbe(sctpdec, "sink", core_->verified(),
                          [](const std::shared_ptr<std::atomic<bool>>& verified) {
                            return verified->load() ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
                          });
    });
    if (guarded == 0) return core::fail("webrtc: no data-channel transport to guard");
    return {};
  }

  // Runs fn for every element of the factory inside webrtcbin.
  static void forEachElement(GstElement* webrtc, const char* factoryName,
                             const std::function<void(GstElement*)>& fn) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      if (factory && std::strcmp(GST_OBJECT_NAME(factory), factoryName) == 0) fn(element);
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }

  // A probe on the buffers through the element's pad, with `state` as what it sees; false when
  // there is no such pad.
  template <class T, class Fn>
  static bool addProbe(GstElement* element, const char* padName, std::shared_ptr<T> state, Fn) {
    static_assert(std::is_empty_v<Fn>, "the probe takes no captures");
    GstPad* pad = gst_element_get_static_pad(element, padName);
    if (!pad) return false;
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
          return Fn{}(*static_cast<std::shared_ptr<T>*>(data));
        },
        new std::shared_ptr<T>(std::move(state)),
        [](gpointer data) { delete static_cast<std::shared_ptr<T>*>(data); });
    gst_object_unref(pad);
    return true;
  }

  static core::Result<GstWebRTCSessionDescription*> description(GstWebRTCSDPType type,
                                                                const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || !msg)
      return core::fail("webrtc: unreadable SDP");
    return gst_webrtc_session_description_new(type, msg);
  }

  static std::string sdpText(const GstWebRTCSessionDescription& desc) {
    gchar* t = gst_sdp_message_as_text(desc.sdp);
    std::string text = t ? t : "";
    g_free(t);
    return text;
  }

  core::Result<> call(const char* signal, GstWebRTCSessionDescription* desc, const char* what) {
    auto webrtc = bin();
    if (!webrtc) return core::fail(kClosed);
    Pending pending(waits_);
    g_signal_emit_by_name(webrtc.get(), signal, desc, pending.promise());
    auto reply = pending.reply(what);
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  struct Unref {
    void operator()(GstElement* e) const { gst_object_unref(e); }
  };
  using ElementRef = std::unique_ptr<GstElement, Unref>;

  // webrtcbin with a reference of the caller's own, so that a close meanwhile does not free it
  // under the caller; nothing once the peer is closed.
  ElementRef bin() {
    std::lock_guard lock(mu_);
    return ElementRef(webrtc_ ? GST_ELEMENT(gst_object_ref(webrtc_)) : nullptr);
  }

  // A handler connected until the peer closes; at once undone when it already has.
  void keep(Hook hook) {
    {
      std::lock_guard lock(mu_);
      if (webrtc_) {
        hooks_.push_back(hook);
        return;
      }
    }
    std::vector<Hook> late{hook};
    disconnect(late);
  }

  std::shared_ptr<Core> core_;
  const std::shared_ptr<Waits> waits_ = std::make_shared<Waits>();
  GstElement* pipeline_ = nullptr;  // until the close
  bool watching_ = false;           // on the answering caller only
  std::once_flag closed_;
  std::mutex mu_;
  // Guarded by mu_:
  GstElement* webrtc_ = nullptr;  // owned by the pipeline; nothing once closed
  std::vector<Hook> hooks_;
};

}  // namespace

void GstChannel::hook() {
  std::lock_guard guard(mu_);
  std::weak_ptr<GstChannel> weak = weak_from_this();
  // Each handler copies and hands over to the peer's task; the one queue keeps the order.
  hooks_.push_back(connect(ch_, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
                             auto ch = lock<GstChannel>(data);
                             if (!ch) return;
                             if (auto c = ch->core_.lock()) c->post([ch] { ch->opened(); });
                           }),
                           weak));
  hooks_.push_back(connect(
      ch_, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* str, gpointer data) {
        auto ch = lock<GstChannel>(data);
        if (!ch || !str) return;
        std::vector<std::uint8_t> bytes(str, str + std::strlen(str));
        if (auto c = ch->core_.lock())
          c->postMessage([ch, bytes = std::move(bytes)] { ch->deliver(bytes); });
      }),
      weak));
  hooks_.push_back(connect(
      ch_, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* data, gpointer user) {
        auto ch = lock<GstChannel>(user);
        if (!ch || !data) return;
        gsize size = 0;
        auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size));
        std::vector<std::uint8_t> bytes(p, p + size);
        if (auto c = ch->core_.lock())
          c->postMessage([ch, bytes = std::move(bytes)] { ch->deliver(bytes); });
      }),
      weak));
}

core::Result<std::shared_ptr<PeerConnection>> newPeerConnection(
    const std::vector<ICEServer>& servers, PeerOptions options) {
  initGStreamer();
  auto peer = std::make_shared<GstPeer>(options);
  if (auto started = peer->init(servers); !started) {
    peer->close();
    return std::unexpected(started.error());
  }
  return peer;
}

}  // namespace tarnu::webrtc
