// The direct stream: the stream_start tool negotiates a WebRTC peer connection with the viewer's
// offer; the viewer's "video" channel then receives changed tiles, its "input" channel sends input
// events and key-frame requests.
#include "agentcore/stream.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agentcore/capture.h"
#include "agentcore/input.h"
#include "agentcore/session.h"
#include "stream/wire.h"
#include "version/version.h"
#include "webrtc/gst_peer.h"

namespace tarnu::agentcore {

using core::ContextPtr;

namespace {

constexpr const char* kNotGranted = "access not granted by customer";
constexpr int kDefaultFps = 30;
constexpr int kMaxFps = 60;
constexpr int kDefaultMaxWidth = 1600;
// Frames are dropped, not encoded, while more than this waits in the video channel's queue.
constexpr std::uint64_t kMaxQueued = 4 * 1024 * 1024;
constexpr auto kFrameWait = std::chrono::seconds(1);
constexpr auto kGatherWait = std::chrono::seconds(5);
// Qualities tried, in order, for a tile that does not fit into one message.
constexpr int kFallbackQualities[] = {50, 30, 10};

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

std::uint16_t bigEndian16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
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

webrtc::PeerFactory hostPeerFactory() {
  return [](const std::vector<webrtc::ICEServer>& servers) {
    return webrtc::newPeerConnection(servers);
  };
}

core::Result<> fitTileMessages(const core::Image& frame, std::vector<stream::Message>& messages,
                               std::size_t limit) {
  for (auto& m : messages) {
    if (m.size() <= limit || m.empty() || m[0] != stream::kTileType) continue;
    const int x = bigEndian16(&m[5]), y = bigEndian16(&m[7]);
    const int w = bigEndian16(&m[9]), h = bigEndian16(&m[11]);
    const core::Image tile = frame.sub(frame.x() + x, frame.y() + y, w, h);
    bool fitted = false;
    for (int quality : kFallbackQualities) {
      auto jpeg = encodeJpeg(tile, quality);
      if (!jpeg) return std::unexpected(jpeg.error());
      if (stream::kTileHeaderSize + jpeg->size() > limit) continue;
      m.resize(stream::kTileHeaderSize);
      m.insert(m.end(), jpeg->begin(), jpeg->end());
      fitted = true;
      break;
    }
    if (!fitted) return core::fail("tile too large for one message");
  }
  return {};
}

ToolResult Session::streamStart(const std::string& op, const core::StringMap& args) {
  {
    std::lock_guard lock(mu_);
    if (!screenOK_) return toolError(kNotGranted);
  }
  const int display = parseDecimal(argument(args, "display"));
  const int fps = streamFps(argument(args, "fps"));
  const int maxW = streamMaxWidth(argument(args, "maxw"));

  stopStream();  // one stream at a time
  if (!env_.newPeer) return toolError("webrtc: no WebRTC stack");
  auto created = env_.newPeer(ICEServers());
  if (!created) return toolError(created.error().message);
  std::shared_ptr<webrtc::PeerConnection> pc = *created;

  auto ctx = core::Context::withCancel(core::Context::background());
  auto keys = std::make_shared<KeyframeRequests>();
  auto fail = [&](const core::Error& err) {
    ctx->cancel();
    pc->close();
    return toolError(err.message);
  };

  if (debugging()) {
    pc->onICEConnectionStateChange(
        [](const std::string& state) { std::fprintf(stderr, "agent ICE: %s\n", state.c_str()); });
  }
  pc->onConnectionStateChange([ctx](webrtc::PeerState state) {
    if (state == webrtc::PeerState::kFailed || state == webrtc::PeerState::kClosed) ctx->cancel();
  });
  std::weak_ptr<Session> weak = weak_from_this();
  pc->onDataChannel([weak, op, ctx, keys, display, maxW,
                     fps](std::shared_ptr<webrtc::DataChannel> ch) {
    const std::string label = ch->label();
    if (label == "input") {
      ch->onMessage([weak, op, keys](std::span<const std::uint8_t> bytes) {
        auto event = stringObject(bytes);
        if (!event) return;
        if (auto kind = event->find("kind"); kind != event->end() && kind->second == "keyframe") {
          keys->offer();
          return;
        }
        if (auto self = weak.lock()) self->directInput(op, *event);
      });
    } else if (label == "video") {
      std::weak_ptr<webrtc::DataChannel> channel = ch;
      ch->onOpen([weak, channel, ctx, keys, display, maxW, fps] {
        auto self = weak.lock();
        auto video = channel.lock();
        if (!self || !video) return;
        std::thread([self, video, ctx, keys, display, maxW, fps] {
          self->streamLoop(ctx, video, display, maxW, fps, keys);
        }).detach();
      });
    }
  });

  if (auto set = pc->setRemoteOffer(argument(args, "sdp")); !set) return fail(set.error());
  auto answer = pc->createAnswer();
  if (!answer) return fail(answer.error());
  auto gathered = pc->gatheringComplete();
  if (auto set = pc->setLocalAnswer(*answer); !set) return fail(set.error());
  (void)gathered->waitFor(kGatherWait);  // the answer carries what was gathered by then

  {
    std::lock_guard lock(mu_);
    rtc_ = std::make_shared<RtcState>(pc, ctx);
  }
  return toolOk(pc->localDescription());
}

void Session::stopStream() {
  std::shared_ptr<RtcState> rtc;
  {
    std::lock_guard lock(mu_);
    rtc = std::move(rtc_);
  }
  // Cancels the stream's context, then closes the peer connection; the loop notices either.
  rtc.reset();
}

void Session::streamLoop(const ContextPtr& ctx, const std::shared_ptr<webrtc::DataChannel>& channel,
                         int display, int maxW, int fps,
                         const std::shared_ptr<KeyframeRequests>& keys) {
  auto source = newFrameSource(Screen{env_.bridge, env_.system->tempDir()}, display, maxW, fps);
  if (!source) {
    (void)channel->sendText("error:" + source.error().message);
    return;
  }
  struct Closer {
    FrameSource& s;
    ~Closer() { s.Close(); }
  } closer{**source};
  (void)channel->sendText("source:" + (*source)->Kind());

  std::string op;
  bool wasViewing;
  {
    std::lock_guard lock(mu_);
    op = operator_;
    wasViewing = std::exchange(viewing_, true);
    lastFrame_ = std::chrono::steady_clock::now();
  }
  if (!wasViewing) {
    ui_->OnActivity(
        Activity{core::Timestamp::now(), op, "sieht Ihren Bildschirm", "Direktverbindung"});
    emitState();
  }

  stream::Encoder encoder;
  bool pending = true;  // a key frame is owed
  auto lastKey = std::chrono::steady_clock::now();
  while (!ctx->done() && channel->isOpen()) {
    const bool requested = keys->take();
    auto frame = (*source)->Next(ctx, kFrameWait);
    if (!frame) {
      if (!ctx->done()) (void)channel->sendText("error:" + frame.error().message);
      break;
    }
    if (ctx->done()) break;  // stopped while waiting: nothing more goes out
    if (requested) pending = true;
    {
      std::lock_guard lock(mu_);
      lastFrame_ = std::chrono::steady_clock::now();
      viewing_ = true;
    }
    if (!*frame) continue;
    if (channel->bufferedAmount() > kMaxQueued) {
      pending = true;  // the viewer falls behind: drop, and resume with a whole frame
      continue;
    }
    const bool key =
        pending || std::chrono::steady_clock::now() - lastKey > env_.timings.keyFrameInterval;
    auto messages = encoder.Encode(**frame, key);
    if (!messages) {
      pending = key;
      continue;
    }
    if (!fitTileMessages(**frame, *messages)) {
      pending = true;  // the viewer misses tiles the encoder counts as sent
      continue;
    }
    if (key) lastKey = std::chrono::steady_clock::now();
    bool sent = true;
    for (const auto& m : *messages) {
      if (!channel->sendBytes(m)) {
        sent = false;
        break;
      }
    }
    if (!sent) break;
    pending = false;
  }
}

void Session::directInput(const std::string& op, const core::StringMap& args) {
  bool allowed, wasControlling;
  {
    std::lock_guard lock(mu_);
    allowed = controlOK_ && !operator_.empty();
    wasControlling = std::exchange(controlling_, true);
    lastInput_ = std::chrono::steady_clock::now();
  }
  if (!allowed) return;
  if (!wasControlling) {
    ui_->OnActivity(Activity{core::Timestamp::now(), op, "steuert Maus und Tastatur", ""});
    emitState();
  }
  (void)sendInput(*env_.bridge, parseInput(args));
}

}  // namespace tarnu::agentcore
