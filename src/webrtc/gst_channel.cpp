#include "webrtc/gst_channel.h"

#include <cstring>

#include "webrtc/gst_worker.h"

namespace tarnu::webrtc::gst {

GstChannel::GstChannel(GstWebRTCDataChannel* ch, std::weak_ptr<Tasks> tasks)
    : ch_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch))), tasks_(std::move(tasks)) {
  gchar* label = nullptr;
  g_object_get(ch_, "label", &label, nullptr);
  label_ = label ? label : "";
  g_free(label);
}

GstChannel::~GstChannel() {
  disconnect(hooks_);
  g_object_unref(ch_);
}

void GstChannel::hook() {
  std::lock_guard guard(mu_);
  std::weak_ptr<GstChannel> weak = weak_from_this();
  // Each handler copies and hands over to the peer's task; the one queue keeps the order.
  hooks_.push_back(connect(ch_, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
                             auto ch = lock<GstChannel>(data);
                             if (!ch) return;
                             if (auto c = ch->tasks_.lock()) c->post([ch] { ch->opened(); });
                           }),
                           weak));
  hooks_.push_back(connect(
      ch_, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* str, gpointer data) {
        auto ch = lock<GstChannel>(data);
        if (!ch || !str) return;
        std::vector<std::uint8_t> bytes(str, str + std::strlen(str));
        if (auto c = ch->tasks_.lock())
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
        if (auto c = ch->tasks_.lock())
          c->postMessage([ch, bytes = std::move(bytes)] { ch->deliver(bytes); });
      }),
      weak));
}

void GstChannel::unhook() {
  std::lock_guard lock(mu_);
  disconnect(hooks_);
  onOpen_ = nullptr;
  onMessage_ = nullptr;
}

void GstChannel::onOpen(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    onOpen_ = std::move(fn);
  }
  if (isOpen()) opened();
}

void GstChannel::onMessage(std::function<void(std::span<const std::uint8_t>)> fn) {
  std::lock_guard lock(mu_);
  onMessage_ = std::move(fn);
}

core::Result<> GstChannel::sendText(std::string_view text) {
  GError* err = nullptr;
  std::string copy(text);
  if (!gst_webrtc_data_channel_send_string_full(ch_, copy.c_str(), &err))
    return core::fail("webrtc: " + errorText(err, "send failed"));
  return {};
}

core::Result<> GstChannel::sendBytes(std::span<const std::uint8_t> bytes) {
  GError* err = nullptr;
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  gboolean ok = gst_webrtc_data_channel_send_data_full(ch_, data, &err);
  g_bytes_unref(data);
  if (!ok) return core::fail("webrtc: " + errorText(err, "send failed"));
  return {};
}

void GstChannel::probe() {
  if (!isOpen()) return;
  static const std::uint8_t zero = 0;
  GBytes* data = g_bytes_new_static(&zero, 1);
  (void)gst_webrtc_data_channel_send_data_full(ch_, data, nullptr);
  g_bytes_unref(data);
}

std::uint64_t GstChannel::bufferedAmount() const {
  guint64 amount = 0;
  g_object_get(ch_, "buffered-amount", &amount, nullptr);
  return amount;
}

bool GstChannel::isOpen() const {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(ch_, "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

void GstChannel::opened() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (!onOpen_ || openFired_) return;
    openFired_ = true;
    fn = onOpen_;
  }
  fn();
}

void GstChannel::deliver(const std::vector<std::uint8_t>& bytes) {
  std::function<void(std::span<const std::uint8_t>)> fn;
  {
    std::lock_guard lock(mu_);
    fn = onMessage_;
  }
  if (fn) fn(bytes);
}

bool GstChannel::stalled(std::chrono::milliseconds limit) {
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

}  // namespace tarnu::webrtc::gst
