#pragma once

// A granted session whose direct stream runs on a fake WebRTC stack: the console sends
// stream_start, the test plays the viewer's channels and the fake bridge delivers the frames.
#include <cstring>

#include "agentcore/stream.h"
#include "integration/session_fixture.h"
#include "stream/wire_reader.h"
#include "support/fake_peer.h"
#include "support/frame_pump.h"

namespace tarnu::testing {

using webrtc::PeerState;
using Sent = FakeDataChannel::Sent;

// The frames in what was sent on "video", read as a viewer reads them.
inline std::vector<stream::WireFrame> frames(const std::vector<Sent>& sent) {
  stream::WireReader reader;
  std::vector<stream::WireFrame> out;
  for (const auto& s : sent) {
    if (s.text) continue;
    if (auto frame = reader.read(s.bytes)) out.push_back(std::move(*frame));
  }
  return out;
}

inline std::vector<std::uint8_t> pixels(const core::Image& image) {
  return std::vector<std::uint8_t>(image.data(), image.data() + image.size());
}

class StreamTest : public ClaimFixture {
 protected:
  void SetUp() override {
    ClaimFixture::SetUp();
    bridge_->setDisplays({{.id = 1, .x = 0, .y = 0, .width = 300, .height = 200}});
    timings_ = env().timings;
    timings_.watchdogTick = 50ms;
  }

  void grant() {
    auto e = env();
    e.timings = timings_;
    e.newPeer = peers_.factory();
    grantWith(e);
  }

  // A granted session streaming to a viewer whose channels are open; the first key frame is in.
  void streaming(const core::StringMap& extra = {}) {
    grant();
    core::StringMap args{{"sdp", "offer-sdp"}, {"display", "0"}};
    for (const auto& [k, v] : extra) args[k] = v;
    auto reply = run("stream_start", args);
    ASSERT_EQ(reply.error, "");
    peer_ = peers_.last();
    ASSERT_TRUE(peer_);
    input_ = peer_->openChannel("input");
    video_ = peer_->openChannel("video");
    // As a real capture, the first frame comes once the capture runs.
    ASSERT_TRUE(ui_->waitFor([&] { return bridge_->capturing(); }));
    bridge_->pushFrame(300, 200, pixels(frame_));
    ASSERT_TRUE(video_->waitFor([](const auto& s) { return !frames(s).empty(); }));
  }

  // Changes one pixel and delivers the frame.
  void change(int x, int y) {
    std::uint8_t* p = frame_.row(y) + static_cast<std::size_t>(x) * 4;
    p[0] ^= 0xff;
    bridge_->pushFrame(300, 200, pixels(frame_));
  }

  bool waitForFrames(std::size_t n) {
    return video_->waitFor([n](const auto& s) { return frames(s).size() >= n; });
  }

  FakePeers peers_;
  agentcore::SessionTimings timings_;
  std::shared_ptr<FakePeer> peer_;
  std::shared_ptr<FakeDataChannel> input_, video_;
  core::Image frame_ = twoColourPicture(300, 200);
};

}  // namespace tarnu::testing
