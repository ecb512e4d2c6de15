// The waits of the webrtcbin peer's operations for webrtcbin's replies.
#pragma once

#include <gst/gst.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/error.h"

namespace tarnu::webrtc::gst {

inline constexpr const char* kClosed = "webrtc: the peer connection is closed";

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
// close of the peer, and past a step limit in any case.
class Pending {
 public:
  explicit Pending(std::shared_ptr<Waits> waits);
  ~Pending() { gst_promise_unref(promise_); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  GstPromise* promise() const { return promise_; }

  // The reply (owned by the promise), or why there is none.
  core::Result<const GstStructure*> reply(const char* what);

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

}  // namespace tarnu::webrtc::gst
