// The direct stream: the stream_start tool negotiates a WebRTC peer connection with the viewer's
// offer; the viewer's "video" channel then receives changed tiles or video frames, as the two
// agreed, its "input" channel sends input events and key-frame requests.
#include "agentcore/stream.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "stream/frame_writer.h"
#include "stream/scheduler.h"
#include "version/version.h"

namespace tarnu::agentcore {

using core::ContextPtr;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDirectDetail = "Direktverbindung";
// A stream ended while it negotiated: replaced by a newer one, stopped, or its access ended.
constexpr const char* kStreamClosed = "stream closed";
constexpr int kDefaultFps = 30;
constexpr int kMaxFps = 60;
constexpr int kDefaultMaxWidth = 1600;
constexpr auto kGatherStep = std::chrono::milliseconds(50);

std::vector<std::string> splitAtCommas(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

bool debugging() {
  const char* d = std::getenv("TARNU_DEBUG");
  return d && *d;
}

// A JSON object whose members are all strings; nothing for anything else.
std::optional<core::StringMap> stringObject(std::span<const std::uint8_t> bytes) {
  auto parsed =
      core::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  core::StringMap out;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string()) return std::nullopt;
    out[key] = value.get<std::string>();
  }
  return out;
}

}  // namespace

int streamFps(std::string_view fps) {
  int n = parseDecimal(fps);
  return n >= 1 && n <= kMaxFps ? n : kDefaultFps;
}

int streamMaxWidth(std::string_view maxw) {
  int n = parseDecimal(maxw);
  return n > 0 ? n : kDefaultMaxWidth;
}

std::vector<webrtc::ICEServer> ICEServers() {
  const char* stun = std::getenv("TARNU_STUN");
  if (stun && *stun) return {webrtc::ICEServer{splitAtCommas(stun)}};
  return {webrtc::ICEServer{splitAtCommas(version::kDefaultStunServers)}};
}

bool InputQueue::push(InputEvent ev) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (ev.kind == "move" && !events_.empty() && events_.back().kind == "move") {
      events_.back() = std::move(ev);
    } else if (events_.size() >= kLimit) {
      return false;
    } else {
      events_.push_back(std::move(ev));
    }
  }
  cv_.notify_one();
  return true;
}

std::optional<InputEvent> InputQueue::pop(const ContextPtr& ctx) {
  auto wake = ctx->onCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || ctx->done() || !events_.empty(); });
  if (closed_ || ctx->done()) return std::nullopt;
  InputEvent ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

void InputQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    events_.clear();
  }
  cv_.notify_all();
}

DirectStream::DirectStream(StreamHost host, const ContextPtr& access,
                           std::shared_ptr<webrtc::PeerConnection> pc, Settings settings)
    : host_(std::move(host)),
      ctx_(core::Context::withCancel(access)),
      pc_(std::move(pc)),
      settings_(settings) {}

DirectStream::~DirectStream() { close(); }

core::Result<std::string> DirectStream::answer(const std::string& offer,
                                               std::chrono::milliseconds gatherWait) {
  if (debugging()) {
    pc_->onICEConnectionStateChange(
        [](const std::string& state) { std::fprintf(stderr, "agent ICE: %s\n", state.c_str()); });
  }
  pc_->onConnectionStateChange([ctx = ctx_](webrtc::PeerState state) {
    if (state == webrtc::PeerState::kFailed || state == webrtc::PeerState::kClosed) ctx->cancel();
  });
  pc_->onDataChannel([weak = weak_from_this()](std::shared_ptr<webrtc::DataChannel> ch) {
    if (auto self = weak.lock()) self->channel(ch);
  });
  {
    std::lock_guard lock(mu_);
    if (closed_) return core::fail(kStreamClosed);
    poster_ = std::thread([this] { inputLoop(); });
  }

  // A close meanwhile makes the step in progress fail, and the close is the reason then.
  const auto failed = [this](const core::Error& e) {
    return core::fail(ctx_->done() ? kStreamClosed : e.message);
  };
  if (auto set = pc_->setRemoteOffer(offer); !set) return failed(set.error());
  auto answer = pc_->createAnswer();
  if (!answer) return failed(answer.error());
  auto gathered = pc_->gatheringComplete();
  if (auto set = pc_->setLocalAnswer(*answer); !set) return failed(set.error());
  // The answer carries what was gathered by then; the wait ends with the stream.
  const auto until = std::chrono::steady_clock::now() + gatherWait;
  while (!gathered->waitFor(kGatherStep) && !ctx_->done() &&
         std::chrono::steady_clock::now() < until) {
  }
  if (ctx_->done()) return core::fail(kStreamClosed);
  auto local = pc_->localDescription();
  if (!local) return failed(local.error());
  return local;
}

void DirectStream::close() {
  ctx_->cancel();
  pc_->close();  // no callback runs after this
  input_.close();
  std::thread sender, poster;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    sender = std::move(sender_);
    poster = std::move(poster_);
  }
  if (sender.joinable()) sender.join();
  if (poster.joinable()) poster.join();
}

void DirectStream::channel(const std::shared_ptr<webrtc::DataChannel>& ch) {
  const std::string label = ch->label();
  if (label == "input") {
    ch->onMessage([weak = weak_from_this()](std::span<const std::uint8_t> bytes) {
      if (auto self = weak.lock()) self->received(bytes);
    });
  } else if (label == "video") {
    std::weak_ptr<webrtc::DataChannel> channel = ch;
    ch->onOpen([weak = weak_from_this(), channel] {
      auto self = weak.lock();
      auto video = channel.lock();
      if (self && video) self->videoOpen(video);
    });
  }
}

void DirectStream::received(std::span<const std::uint8_t> bytes) {
  auto event = stringObject(bytes);
  if (!event || ctx_->done()) return;
  const auto kind = event->find("kind");
  if (kind != event->end() && kind->second == "keyframe") {
    keys_.offer();
    return;
  }
  // An acknowledgement steers the rate; it is no input and does not count as control.
  if (kind != event->end() && kind->second == "ack") {
    const auto frame = event->find("frame");
    const int n = frame == event->end() ? 0 : parseDecimal(frame->second);
    if (n > 0) acks_.offer({static_cast<std::uint32_t>(n), std::chrono::steady_clock::now()});
    return;
  }
  // Posting happens on the stream's own task, so the peer's task never waits for the desktop.
  (void)input_.push(parseInput(*event));
}

void DirectStream::videoOpen(const std::shared_ptr<webrtc::DataChannel>& video) {
  std::lock_guard lock(mu_);
  if (closed_ || sender_.joinable()) return;  // one loop, however often the channel opens
  sender_ = std::thread([this, video] { sendLoop(video); });
}

void DirectStream::inputLoop() {
  while (auto ev = input_.pop(ctx_)) {
    host_.presence->controlled();
    host_.presence->beforeDesktop(*host_.bridge);
    (void)sendInput(ctx_, *host_.bridge, host_.keys, *ev);
  }
}

void DirectStream::sendLoop(const std::shared_ptr<webrtc::DataChannel>& channel) {
  host_.presence->beforeDesktop(*host_.bridge);
  auto source = host_.captures->openStream(settings_.display, settings_.maxW, settings_.fps);
  if (!source) {
    (void)channel->sendText("error:" + source.error().message);
    return;
  }
  struct Closer {
    FrameSource& s;
    ~Closer() { s.Close(); }
  } closer{**source};
  (void)channel->sendText("source:" + (*source)->Kind());
  auto codec = settings_.codec.value_or(stream::Codec::kTiles);
  const unsigned threads = std::thread::hardware_concurrency();
  auto writer = stream::FrameWriter::New(codec, threads, settings_.fps, kMaxChannelMessage);
  if (!writer) {  // a video encoder that cannot start leaves the viewer the tiles
    codec = stream::Codec::kTiles;
    writer = stream::FrameWriter::New(codec, threads, settings_.fps, kMaxChannelMessage);
  }
  if (settings_.codec) (void)channel->sendText("codec:" + std::string(stream::codecName(codec)));
  host_.presence->viewed(kDirectDetail);

  // A key-frame request on a still screen is answered within one frame interval.
  const auto interval = std::chrono::milliseconds(1000 / std::max(settings_.fps, 1));
  stream::Scheduler scheduler(codec, host_.keyFrameInterval);
  while (!ctx_->done() && channel->isOpen()) {
    auto frame = (*source)->Next(ctx_, interval);
    const auto taken = std::chrono::system_clock::now();
    if (auto ack = acks_.take()) scheduler.acked(ack->frame, ack->at);
    scheduler.observe(channel->bufferedAmount(), keys_.take(), std::chrono::steady_clock::now());
    if (frame && !*frame && scheduler.wantsAgain()) frame = (*source)->Again(ctx_);
    if (!frame) {
      if (!ctx_->done()) (void)channel->sendText("error:" + frame.error().message);
      break;
    }
    if (ctx_->done()) break;  // stopped while waiting: nothing more goes out
    host_.presence->viewed(kDirectDetail);
    if (!*frame) continue;
    auto turn =
        scheduler.next((*frame)->width(), (*frame)->height(), std::chrono::steady_clock::now());
    if (!turn) continue;
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(taken.time_since_epoch()).count();
    auto messages = (*writer)->write(**frame, *turn, static_cast<std::uint64_t>(micros));
    if (!messages) {
      scheduler.failed();
      continue;
    }
    std::uint64_t bytes = 0;
    for (const auto& m : *messages) {
      if (ctx_->done() || !channel->sendBytes(m)) return;
      bytes += m.size();
    }
    scheduler.sent(*turn, bytes, (*writer)->lastFrame(), std::chrono::steady_clock::now());
  }
}

}  // namespace tarnu::agentcore
