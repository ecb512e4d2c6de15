/*
 * Gives back to GLib what the peer took from it: errors, signal handlers and instance references.
 */
#include "webrtc/gst_hooks.h"

namespace tarnu::webrtc::gst {

std::string errorText(GError* err, const char* fallback) {
  std::string text = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return text;
}

void disconnect(std::vector<Hook>& hooks) {
  for (auto& h : hooks) {
    if (g_signal_handler_is_connected(h.instance, h.id))
      g_signal_handler_disconnect(h.instance, h.id);
    // Comes last, as this reference keeps the instance valid for both calls above.
    g_object_unref(h.instance);
  }
  hooks.clear();
}

}  // namespace tarnu::webrtc::gst
