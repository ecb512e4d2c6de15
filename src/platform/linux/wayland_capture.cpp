#include "platform/linux/wayland_capture.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/bridge.h"

namespace tarnu::platform::wayland {
namespace {

using Clock = std::chrono::steady_clock;

// How often the capture thread looks up from an idle stream to see whether it should stop.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// A frame of the stream, mapped for reading for as long as the store may show it.
struct MappedSample {
  GstSample* sample = nullptr;
  GstVideoFrame frame{};

  static std::unique_ptr<MappedSample> map(GstSample* sample) {
    auto m = std::make_unique<MappedSample>();
    m->sample = sample;
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) ||
        !gst_video_frame_map(&m->frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
      return nullptr;
    }
    return m;
  }
  MappedSample() = default;
  MappedSample(const MappedSample&) = delete;
  MappedSample& operator=(const MappedSample&) = delete;
  ~MappedSample() {
    if (frame.buffer != nullptr) gst_video_frame_unmap(&frame);
    if (sample != nullptr) gst_sample_unref(sample);
  }

  FrameStore::View view(int maxWidth) const {
    return {static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
            GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame),
            static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0)), maxWidth};
  }
};

// mutter hands out BGRx in shared memory; only fixed raw caps negotiate with its streams.
std::string pipelineText(const CaptureRequest& r) {
  return "pipewiresrc name=src fd=" + std::to_string(r.fd) + " path=" + std::to_string(r.node) +
         " always-copy=false ! video/x-raw,format=BGRx"
         " ! appsink name=sink max-buffers=1 drop=true sync=false";
}

}  // namespace

struct PipeWireCapture::Impl {
  std::shared_ptr<FrameStore> store;
  GstElement* pipeline = nullptr;
  GstAppSink* sink = nullptr;
  Clock::duration interval{};
  int maxWidth = 0;                     // the store scales the frames down to it
  std::unique_ptr<MappedSample> shown;  // the frame the store points into

  std::mutex mu;
  std::condition_variable cond;
  bool stopping = false;
  bool first = false;
  std::atomic<bool> ended{false};
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      {
        std::lock_guard lock(mu);
        stopping = true;
      }
      cond.notify_all();
      thread.join();
    }
    store->retain();
    shown.reset();
    if (pipeline != nullptr) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(sink);
      gst_object_unref(pipeline);
    }
  }

  bool build(const CaptureRequest& request) {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
    GError* error = nullptr;
    pipeline = gst_parse_launch(pipelineText(request).c_str(), &error);
    if (error != nullptr) g_error_free(error);
    if (pipeline == nullptr) return false;
    sink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline), "sink"));
    interval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
               std::clamp(request.fps, 1, 120);
    maxWidth = request.maxWidth;
    return sink != nullptr &&
           gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }

  // True when the pipeline has ended or failed.
  bool finished() {
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg =
        gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    if (msg == nullptr) return gst_app_sink_is_eos(sink);
    gst_message_unref(msg);
    return true;
  }

  // Publishes the newest frame, then waits out the rest of the frame interval: frames that come
  // meanwhile replace each other in the sink, so the newest is the one shown next.
  void run() {
    while (true) {
      {
        std::lock_guard lock(mu);
        if (stopping) return;
      }
      GstSample* sample = gst_app_sink_try_pull_sample(
          sink, std::chrono::duration_cast<std::chrono::nanoseconds>(kPollInterval).count());
      if (sample == nullptr) {
        if (finished()) break;
        continue;
      }
      auto mapped = MappedSample::map(sample);
      if (!mapped) {
        gst_sample_unref(sample);
        continue;
      }
      store->publish(mapped->view(maxWidth));
      shown = std::move(mapped);
      const auto next = Clock::now() + interval;
      std::unique_lock lock(mu);
      first = true;
      cond.notify_all();
      if (cond.wait_until(lock, next, [&] { return stopping; })) return;
    }
    ended = true;
    std::lock_guard lock(mu);
    cond.notify_all();
  }
};

PipeWireCapture::PipeWireCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireCapture::~PipeWireCapture() = default;

int PipeWireCapture::start(const CaptureRequest& request, std::shared_ptr<FrameStore> store,
                           std::chrono::milliseconds timeout,
                           std::unique_ptr<PipeWireCapture>& out) {
  auto impl = std::make_unique<Impl>();
  impl->store = std::move(store);
  if (!impl->build(request)) return kCaptureNoOutput;
  impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  std::unique_lock lock(impl->mu);
  if (!impl->cond.wait_for(lock, timeout, [&] { return impl->first || impl->ended; })) {
    return kCaptureStartTimeout;
  }
  if (!impl->first) return kCaptureRefused;
  lock.unlock();
  out.reset(new PipeWireCapture(std::move(impl)));
  return kCaptureStarted;
}

bool PipeWireCapture::running() const { return !impl_->ended; }

}  // namespace tarnu::platform::wayland
