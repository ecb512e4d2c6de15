// What every part of the webrtcbin peer uses of GLib: signal handlers whose data is a weak
// reference, so that a late signal finds nothing, and the text of a GError.
#pragma once

#include <glib-object.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarnu::webrtc::gst {

using Clock = std::chrono::steady_clock;

// The error's message, or fallback without one; frees err.
std::string errorText(GError* err, const char* fallback);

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

void disconnect(std::vector<Hook>& hooks);

}  // namespace tarnu::webrtc::gst
