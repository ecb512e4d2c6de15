#include "webrtc/gst_core.h"

#include "webrtc/certificate.h"
#include "webrtc/gst_channel.h"
#include "webrtc/gst_hooks.h"

namespace tarnu::webrtc::gst {

namespace {

constexpr const char* kCertificateMismatch = "webrtc: peer certificate does not match the offer";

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

}  // namespace

void Core::expect(std::vector<Fingerprint> fingerprints) {
  std::lock_guard lock(mu_);
  expected_ = std::move(fingerprints);
}

void Core::certificate(const std::string& pem) {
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

std::optional<core::Error> Core::failure() {
  std::lock_guard lock(mu_);
  return failure_;
}

void Core::start() {
  worker_ = std::make_unique<Worker>([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
}

void Core::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (worker_) worker_->post(std::move(fn));
}

void Core::postMessage(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (worker_) worker_->postMessage(std::move(fn));
}

void Core::stop() {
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

void Core::adopt(GstWebRTCDataChannel* ch) {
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

void Core::iceState(GstWebRTCICEConnectionState s) {
  post([self = shared_from_this(), s] {
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard lock(self->mu_);
      fn = self->onIce_;
    }
    self->watch_.iceState(s);
    if (fn) fn(iceStateName(s));
    if (s == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED || s == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED)
      self->report(PeerState::kFailed);
  });
}

void Core::report(PeerState s) {
  std::function<void(PeerState)> fn;
  {
    std::lock_guard lock(mu_);
    if (final_) return;
    if (s == PeerState::kFailed || s == PeerState::kClosed) final_ = true;
    fn = onState_;
  }
  if (fn) fn(s);
}

void Core::reportLater(PeerState s) {
  post([self = shared_from_this(), s] { self->report(s); });
}

void Core::gathered() {
  std::shared_ptr<Signal> signal;
  {
    std::lock_guard lock(mu_);
    signal = gathered_;
  }
  signal->fire();
}

void Core::candidate(unsigned mline, std::string line) {
  std::lock_guard lock(mu_);
  candidates_.emplace_back(mline, std::move(line));
}

std::vector<std::pair<unsigned, std::string>> Core::candidates() {
  std::lock_guard lock(mu_);
  return candidates_;
}

std::shared_ptr<Signal> Core::gatheredSignal() {
  std::lock_guard lock(mu_);
  return gathered_;
}

void Core::setIce(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  onIce_ = std::move(fn);
}

void Core::setState(std::function<void(PeerState)> fn) {
  std::lock_guard lock(mu_);
  onState_ = std::move(fn);
}

void Core::setChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  std::lock_guard lock(mu_);
  onChannel_ = std::move(fn);
}

// On the task, once a second.
void Core::tick() {
  std::vector<std::shared_ptr<GstChannel>> channels;
  {
    std::lock_guard lock(mu_);
    channels = channels_;
  }
  if (watch_.gone(channels)) report(PeerState::kFailed);
}

// On the task: stops the pipeline, which the peer still owns, so nothing more goes to or comes
// from the refused peer.
void Core::refuse() {
  if (auto* pipeline = static_cast<GstElement*>(g_weak_ref_get(&pipeline_))) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  report(PeerState::kFailed);
}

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

GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer data) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    if (auto core = static_cast<Weak<Core>*>(data)->ref.lock())
      core->reportLater(PeerState::kFailed);
  }
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

}  // namespace tarnu::webrtc::gst
