// What the signal handlers of the webrtcbin peer reach, and the handlers themselves.
//
// webrtcbin calls its signal handlers on its own threads (and on libnice's). A handler here only
// copies what it got and hands it to the peer's own task, which runs the registered callbacks one
// at a time; no handler waits on a webrtcbin promise, and nothing in a handler can end the
// pipeline.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "webrtc/gst_liveness.h"
#include "webrtc/gst_worker.h"
#include "webrtc/peer_connection.h"
#include "webrtc/peer_options.h"
#include "webrtc/sdp.h"

namespace tarnu::webrtc::gst {

class GstChannel;

// The callbacks, the task and the liveness watch. It owns no GStreamer element, so a handler's
// short-lived reference never ends the pipeline.
class Core final : public Tasks, public std::enable_shared_from_this<Core> {
 public:
  explicit Core(PeerOptions options) : watch_(options) { g_weak_ref_init(&pipeline_, nullptr); }
  ~Core() { g_weak_ref_clear(&pipeline_); }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void setPipeline(GstElement* pipeline) { g_weak_ref_set(&pipeline_, pipeline); }
  void expect(std::vector<Fingerprint> fingerprints);
  std::shared_ptr<std::atomic<bool>> verified() const { return verified_; }

  // The remote certificate, once DTLS connected. Checked on the transport's thread, so that the
  // gate opens before the peer's next packet; a mismatch ends the connection.
  void certificate(const std::string& pem);
  std::optional<core::Error> failure();

  void start();
  void post(std::function<void()> fn) override;
  void postMessage(std::function<void()> fn) override;
  void stop();

  void adopt(GstWebRTCDataChannel* ch);
  void iceState(GstWebRTCICEConnectionState s);
  // The state reported to the stream; failed and closed are final.
  void report(PeerState s);
  void reportLater(PeerState s);

  void gathered();
  void candidate(unsigned mline, std::string line);
  std::vector<std::pair<unsigned, std::string>> candidates();
  std::shared_ptr<Heard> heard() const { return watch_.heard(); }
  std::shared_ptr<Signal> gatheredSignal();

  void setIce(std::function<void(const std::string&)> fn);
  void setState(std::function<void(PeerState)> fn);
  void setChannel(std::function<void(std::shared_ptr<DataChannel>)> fn);

 private:
  void tick();
  void refuse();

  GWeakRef pipeline_;
  // Set once the remote certificate matched; until then nothing reaches the SCTP stack.
  const std::shared_ptr<std::atomic<bool>> verified_ = std::make_shared<std::atomic<bool>>(false);
  LivenessWatch watch_;  // on the task only, but for its `heard`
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
  bool final_ = false;
  bool stopped_ = false;
};

// --- Signal handlers: copy, hand over, return. Their data is a Weak<Core>. ---

void handleDataChannel(GstElement*, GstWebRTCDataChannel* ch, gpointer data);
void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data);
void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data);
void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data);
void onIceTransportState(GObject* transport, GParamSpec*, gpointer data);
// A connected transport has the remote certificate to check; a remote close shows as the DTLS
// transport closing, not as a connection state.
void onDtlsState(GObject* transport, GParamSpec*, gpointer data);
// Every message is dropped here, so none piles up on a bus that nobody reads; an error (the SCTP
// encoder's, when the remote peer closed) ends the connection.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer data);

}  // namespace tarnu::webrtc::gst
