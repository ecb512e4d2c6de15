// webrtcbin as a data-channel-only answerer: the peer, which owns the pipeline. Promises are
// waited on only by the caller of the PeerConnection operations, and never past the close of the
// peer; what the signal handlers do is in gst_core.cpp.
#include "webrtc/gst_peer.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <nice/agent.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <type_traits>

#include "webrtc/certificate.h"
#include "webrtc/gst_core.h"
#include "webrtc/gst_hooks.h"
#include "webrtc/gst_liveness.h"
#include "webrtc/gst_promise.h"
#include "webrtc/sdp.h"

namespace tarnu::webrtc::gst {

namespace {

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

}  // namespace tarnu::webrtc::gst

namespace tarnu::webrtc {

core::Result<std::shared_ptr<PeerConnection>> newPeerConnection(
    const std::vector<ICEServer>& servers, PeerOptions options) {
  gst::initGStreamer();
  auto peer = std::make_shared<gst::GstPeer>(options);
  if (auto started = peer->init(servers); !started) {
    peer->close();
    return std::unexpected(started.error());
  }
  return peer;
}

}  // namespace tarnu::webrtc
