/*
 * Turns webrtcbin's asynchronous reply into a blocking wait that ends with the peer. An operation
 * makes a Pending, hands its promise to webrtcbin and calls reply. The promise's change function
 * marks the answer done and wakes the waiter, which sorts the outcome.
 */
#include "webrtc/gst_promise.h"

#include <chrono>
#include <string>

#include "webrtc/gst_hooks.h"

namespace tarnu::webrtc::gst {

namespace {
// Far beyond what one step of webrtcbin takes: only a stack that stopped answering reaches it.
constexpr auto kStepLimit = std::chrono::seconds(10);
}  // namespace

Pending::Pending(std::shared_ptr<Waits> waits)
    : waits_(waits), answer_(new Answer{std::move(waits)}) {
  promise_ = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) { static_cast<Answer*>(data)->arrived(); }, answer_,
      [](gpointer data) { delete static_cast<Answer*>(data); });
}

core::Result<const GstStructure*> Pending::reply(const char* what) {
  bool arrived = false;
  bool closed = false;
  {
    // The lock must end with this block: interrupting the promise below runs arrived(), which
    // takes the same mutex.
    std::unique_lock lock(waits_->mu);
    waits_->cv.wait_for(lock, kStepLimit, [&] { return answer_->done || waits_->closed; });
    arrived = answer_->done;
    closed = waits_->closed;
  }
  // A close wins even over a reply that has already arrived.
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

}  // namespace tarnu::webrtc::gst
