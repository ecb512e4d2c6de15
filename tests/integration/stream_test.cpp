// The direct stream through the relay with a fake WebRTC stack: the console sends stream_start,
// the test plays the viewer's channels and the fake bridge delivers the frames.
#include "integration/stream_fixture.h"
#include "stream/encoder.h"
#include "stream/scheduler.h"

namespace tarnu::testing {
namespace {

TEST_F(StreamTest, AnswerCarriesTheGatheredCandidatesAndTheOfferReachesTheStack) {
  ScopedEnv stun("TARNU_STUN", "stun:127.0.0.1:3478,turn:127.0.0.1:3479");
  grant();
  auto reply = run("stream_start", {{"sdp", "v=0 offer"}});
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.output, "answer-sdp with candidates");
  auto peer = peers_.last();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->offer, "v=0 offer");
  EXPECT_EQ(peer->local, "answer-sdp");
  ASSERT_EQ(peer->servers.size(), 1u);
  EXPECT_EQ(peer->servers[0].urls,
            (std::vector<std::string>{"stun:127.0.0.1:3478", "turn:127.0.0.1:3479"}));
}

TEST_F(StreamTest, RejectedOfferClosesTheHalfMadeConnection) {
  grant();
  auto reply = run("stream_start", {{"sdp", "bad offer"}});
  EXPECT_EQ(reply.error, "webrtc: unreadable SDP");
  ASSERT_TRUE(peers_.last());
  EXPECT_TRUE(peers_.last()->closed());
}

TEST_F(StreamTest, StackThatCannotCreateAPeerIsTheToolsError) {
  grant();
  peers_.failCreation();
  EXPECT_EQ(run("stream_start", {{"sdp", "x"}}).error, "webrtc: no stack");
}

TEST_F(StreamTest, SourceKindThenAKeyFrameThenOnlyTheChangedTile) {
  streaming();
  auto sent = video_->sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent[0].text);
  // The continuous capture's kind on this platform; the screenshot fallback is not running.
  EXPECT_TRUE(sent[0].str().starts_with("source:")) << sent[0].str();
  EXPECT_NE(sent[0].str(), "source:screenshot");
  auto first = frames(sent).at(0);
  EXPECT_TRUE(first.key);
  EXPECT_EQ(first.frameNo, 1u);
  EXPECT_EQ(first.tiles.size(), 6u);
  EXPECT_EQ(first.width, 300);
  EXPECT_EQ(sent.size(), 1u + 6u + 1u);

  change(130, 5);
  ASSERT_TRUE(waitForFrames(2));
  sent = video_->sent();
  auto second = frames(sent).at(1);
  EXPECT_FALSE(second.key);
  EXPECT_EQ(second.tiles.size(), 1u);
  EXPECT_EQ(second.tiles.at(0).x, 128);
  EXPECT_EQ(second.tiles.at(0).y, 0);

  EXPECT_TRUE(ui_->waitFor([&] {
    for (const auto& a : ui_->activities())
      if (a.text == "sieht Ihren Bildschirm" && a.detail == "Direktverbindung") return true;
    return false;
  }));
  EXPECT_TRUE(session_->snapshot().viewing);
}

TEST_F(StreamTest, KeyFrameRequestOnAStillScreenIsAnsweredAtOnceAndTwoQuickOnesGiveOne) {
  streaming();
  input_->receive(R"({"kind":"keyframe"})");
  input_->receive(R"({"kind":"keyframe"})");
  // No change on the screen: the latest frame comes again, whole.
  ASSERT_TRUE(waitForFrames(2));
  auto f = frames(video_->sent());
  EXPECT_TRUE(f[1].key);
  EXPECT_EQ(f[1].tiles.size(), 6u);
  // Nothing more is owed: the next change is a plain frame of one tile.
  std::this_thread::sleep_for(200ms);
  change(10, 10);
  ASSERT_TRUE(waitForFrames(3));
  f = frames(video_->sent());
  ASSERT_EQ(f.size(), 3u);
  EXPECT_FALSE(f[2].key);
  EXPECT_EQ(f[2].tiles.size(), 1u);
}

TEST_F(StreamTest, FullSendQueueDropsFramesAndTheNextFrameSentIsAKeyFrame) {
  streaming();
  video_->setBuffered(4 * 1024 * 1024 + 1);
  change(10, 10);
  // Nothing to wait for but time: the frame is taken and dropped.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(frames(video_->sent()).size(), 1u);
  video_->setBuffered(0);  // the viewer caught up
  change(20, 10);
  ASSERT_TRUE(waitForFrames(2));
  auto f = frames(video_->sent());
  EXPECT_TRUE(f[1].key);
  EXPECT_EQ(f[1].tiles.size(), 6u);
}

TEST_F(StreamTest, KeyFrameAtLeastEveryIntervalWhileFramesArrive) {
  timings_.keyFrameInterval = 200ms;
  streaming();
  std::this_thread::sleep_for(250ms);
  change(10, 10);
  ASSERT_TRUE(waitForFrames(2));
  change(20, 10);
  ASSERT_TRUE(waitForFrames(3));
  auto f = frames(video_->sent());
  EXPECT_TRUE(f[1].key);
  EXPECT_FALSE(f[2].key);
}

TEST_F(StreamTest, InputChannelMovesThePointerAndIgnoresMalformedMessages) {
  streaming();
  bridge_->clearEvents();
  input_->receive(R"({"kind":"move","x":0.5,"y":"0.5"})");  // a number: ignored
  input_->receive("not json");
  input_->receive(R"(["kind","move"])");
  input_->receive(R"({"kind":"move","x":"0.5","y":"0.25","display":"0"})");
  ASSERT_TRUE(ui_->waitFor([&] { return !bridge_->events().empty(); }));
  auto events = bridge_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], platform::FakeBridge::mouse(platform::kMouseMoved, 150, 50,
                                                   platform::kMouseButtonLeft, 1));
  EXPECT_TRUE(ui_->waitForActivity("steuert Maus und Tastatur"));
  EXPECT_TRUE(session_->snapshot().control);
}

TEST_F(StreamTest, ChannelWithAnotherLabelGetsNoCallbacks) {
  grant();
  ASSERT_EQ(run("stream_start", {{"sdp", "x"}}).error, "");
  auto other = peers_.last()->openChannel("chat");
  EXPECT_FALSE(other->hasMessageCallback());
  EXPECT_FALSE(other->hasOpenCallback());
  EXPECT_TRUE(other->sent().empty());
}

TEST_F(StreamTest, VideoChannelOpenedTwiceRunsOneLoop) {
  streaming();
  video_->open();
  change(10, 10);
  ASSERT_TRUE(waitForFrames(2));
  int sources = 0;
  for (const auto& s : video_->sent()) sources += s.text && s.str().starts_with("source:");
  EXPECT_EQ(sources, 1);
  EXPECT_EQ(bridge_->starts().size(), 1u);
}

TEST_F(StreamTest, SecondStartClosesTheFirstConnection) {
  streaming();
  ASSERT_EQ(run("stream_start", {{"sdp", "second"}}).error, "");
  auto peers = peers_.peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_TRUE(peers[0]->closed());
  EXPECT_FALSE(peers[1]->closed());
  // The first loop ends with its context and sends nothing more.
  auto before = video_->sent().size();
  change(10, 10);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(video_->sent().size(), before);
}

TEST_F(StreamTest, StopWithoutStreamAnswersOk) {
  grant();
  auto reply = run("stream_stop");
  EXPECT_EQ(reply.output, "ok");
  EXPECT_EQ(reply.error, "");
  EXPECT_TRUE(peers_.peers().empty());
}

TEST_F(StreamTest, StopClosesThePeerAndEndsTheCapture) {
  streaming();
  ASSERT_TRUE(bridge_->capturing());
  EXPECT_EQ(run("stream_stop").output, "ok");
  EXPECT_TRUE(peer_->closed());
  EXPECT_TRUE(ui_->waitFor([&] { return !bridge_->capturing(); }));
}

TEST_F(StreamTest, FailedConnectionEndsTheLoopAndKeepsThePeerUntilStopped) {
  streaming();
  peer_->setState(PeerState::kDisconnected);
  change(10, 10);
  ASSERT_TRUE(waitForFrames(2));  // disconnected changes nothing
  peer_->setState(PeerState::kFailed);
  EXPECT_TRUE(ui_->waitFor([&] { return !bridge_->capturing(); }));
  EXPECT_FALSE(peer_->closed());
  run("stream_stop");
  EXPECT_TRUE(peer_->closed());
}

TEST_F(StreamTest, ViewerTheStackRefusedIsTheStopsErrorForTheSupporter) {
  grant();
  ASSERT_EQ(run("stream_start", {{"sdp", "v=0 offer"}}).error, "");
  auto peer = peers_.last();
  ASSERT_TRUE(peer);
  peer->fail("webrtc: peer certificate does not match the offer");
  auto reply = run("stream_stop");
  EXPECT_EQ(reply.error, "webrtc: peer certificate does not match the offer");
  EXPECT_TRUE(peer->closed());
}

TEST_F(StreamTest, FailedSendEndsTheLoopSilently) {
  streaming();
  video_->failSends();
  change(10, 10);
  EXPECT_TRUE(ui_->waitFor([&] { return !bridge_->capturing(); }));
}

TEST_F(StreamTest, ReleaseStopsTheStreamAndRefusesTheNextStart) {
  streaming();
  ASSERT_TRUE(anna_->release());
  EXPECT_TRUE(ui_->waitFor([&] { return peer_->closed(); }));
  EXPECT_TRUE(ui_->waitFor([&] { return !bridge_->capturing(); }));
}

TEST_F(StreamTest, MissingScreenPermissionIsAnErrorTextOnTheVideoChannel) {
  grant();
  bridge_->setPermissions(false, true);
  ASSERT_EQ(run("stream_start", {{"sdp", "x"}}).error, "");
  auto video = peers_.last()->openChannel("video");
  ASSERT_TRUE(video->waitFor([](const auto& s) { return !s.empty(); }));
  auto sent = video->sent();
  EXPECT_TRUE(sent[0].text);
  EXPECT_TRUE(sent[0].str().starts_with("error:Bildschirmaufnahme nicht erlaubt")) << sent[0].str();
  EXPECT_TRUE(bridge_->starts().empty());
}

// A picture of noise, which no encoder shrinks much; each seed gives another.
core::Image noise(int w, int h, std::uint32_t seed) {
  core::Image image = core::Image::create(w, h);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* p = image.row(y);
    for (int x = 0; x < w * 4; ++x) {
      seed = seed * 1664525u + 1013904223u;
      p[x] = x % 4 == 3 ? 255 : static_cast<std::uint8_t>(seed >> 24);
    }
  }
  return image;
}

// A copy with a buffer of its own, for an encoder to keep while the test changes the original.
core::Image copyOf(const core::Image& image) {
  core::Image copy = core::Image::create(image.width(), image.height());
  std::copy(image.data(), image.data() + image.size(), copy.data());
  return copy;
}

std::vector<std::vector<std::uint8_t>> binaries(const std::vector<Sent>& sent) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& s : sent) {
    if (!s.text) out.push_back(s.bytes);
  }
  return out;
}

std::vector<std::string> texts(const std::vector<Sent>& sent) {
  std::vector<std::string> out;
  for (const auto& s : sent) {
    if (s.text) out.push_back(s.str());
  }
  return out;
}

struct CodecCase {
  const char* codecs;  // the stream_start argument, none when null
  const char* named;   // the text before the first frame, none when null
  stream::WireFrame::Kind kind;
};
void PrintTo(const CodecCase& c, std::ostream* os) {
  *os << "codecs " << (c.codecs ? c.codecs : "none");
}

class StreamCodecTest : public StreamTest, public ::testing::WithParamInterface<CodecCase> {};

// A viewer that names no codec it can decode gets the tiles byte for byte as the tile encoder
// writes them; one that names a codec is told the pick before the first frame.
TEST_P(StreamCodecTest, ThePickIsNamedBeforeTheFirstFrameAndTilesAreTheTileEncodersMessages) {
  const auto& c = GetParam();
  const auto before = std::chrono::system_clock::now();
  core::StringMap args;
  if (c.codecs) args["codecs"] = c.codecs;
  streaming(args);
  auto sent = video_->sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_TRUE(sent[0].text && sent[0].str().starts_with("source:"));
  std::vector<std::string> wantTexts{sent[0].str()};
  if (c.named) wantTexts.push_back(c.named);
  EXPECT_EQ(texts(sent), wantTexts);
  if (c.named) {
    EXPECT_TRUE(sent[1].text) << "before any frame";
  }

  auto first = frames(sent).at(0);
  EXPECT_EQ(first.kind, c.kind);
  EXPECT_TRUE(first.key);
  EXPECT_EQ(first.frameNo, 1u);
  EXPECT_EQ(first.width, 300);
  EXPECT_EQ(first.height, 200);
  if (c.kind == stream::WireFrame::Kind::kVideo) {
    EXPECT_FALSE(first.data.empty());
    const auto micros = [](auto t) {
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
    };
    EXPECT_GE(first.captureMicros, micros(before));
    EXPECT_LE(first.captureMicros, micros(std::chrono::system_clock::now()));
    return;
  }
  stream::Encoder encoder(std::thread::hardware_concurrency(), agentcore::kMaxChannelMessage);
  auto whole = encoder.Encode(copyOf(frame_), true);
  ASSERT_TRUE(whole);
  EXPECT_EQ(binaries(sent), *whole);
  change(130, 5);
  ASSERT_TRUE(waitForFrames(2));
  auto delta = encoder.Encode(copyOf(frame_), false);
  ASSERT_TRUE(delta);
  auto want = *whole;
  want.insert(want.end(), delta->begin(), delta->end());
  EXPECT_EQ(binaries(video_->sent()), want);
}

using Kind = stream::WireFrame::Kind;
INSTANTIATE_TEST_SUITE_P(Table, StreamCodecTest,
                         ::testing::Values(CodecCase{nullptr, nullptr, Kind::kTiles},
                                           CodecCase{"", "codec:tiles", Kind::kTiles},
                                           CodecCase{"h264,av1", "codec:tiles", Kind::kTiles},
                                           CodecCase{"tiles,vp9", "codec:tiles", Kind::kTiles},
                                           CodecCase{"vp9,vp8", "codec:vp9", Kind::kVideo},
                                           CodecCase{"av1,vp8,vp9", "codec:vp8", Kind::kVideo}));

class VideoStreamTest : public StreamTest {
 protected:
  // The frames sent so far and the first of them after `after` that meets pred, waiting for it.
  template <class Pred>
  std::optional<stream::WireFrame> waitForFrame(std::size_t after, Pred pred) {
    std::optional<stream::WireFrame> found;
    video_->waitFor([&](const auto& s) {
      auto all = frames(s);
      for (std::size_t i = after; i < all.size(); ++i) {
        if (pred(all[i])) {
          found = all[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t framesSent() { return frames(video_->sent()).size(); }
};

TEST_F(VideoStreamTest, ASizeChangeAndAKeyFrameRequestEachGiveAKeyFrameAndAChangeADeltaFrame) {
  streaming({{"codecs", "vp9"}});
  change(130, 5);
  auto delta = waitForFrame(1, [](const auto&) { return true; });
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->kind, Kind::kVideo);
  EXPECT_FALSE(delta->key);
  EXPECT_EQ(delta->frameNo, 2u);

  bridge_->pushFrame(200, 100, pixels(twoColourPicture(200, 100)));
  auto resized = waitForFrame(0, [](const auto& f) { return f.width == 200; });
  ASSERT_TRUE(resized);
  EXPECT_TRUE(resized->key);
  EXPECT_EQ(resized->height, 100);

  const std::size_t before = framesSent();
  input_->receive(R"({"kind":"keyframe"})");
  // On a still screen the latest frame goes once more, whole.
  auto asked = waitForFrame(before, [](const auto& f) { return f.key; });
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->width, 200);
}

// Once the screen rests, its picture goes once more (sharp), then nothing while nothing changes.
TEST_F(VideoStreamTest, AtRestOneMoreFrameThenNothingForFramesThatChangedNothing) {
  streaming({{"codecs", "vp9"}});
  auto sharp = waitForFrame(1, [](const auto&) { return true; });
  ASSERT_TRUE(sharp);
  EXPECT_FALSE(sharp->key);
  EXPECT_EQ(sharp->width, 300);
  for (int i = 0; i < 3; ++i) {
    bridge_->pushFrame(300, 200, pixels(frame_));  // the same picture again
    std::this_thread::sleep_for(100ms);
  }
  // Nothing to wait for but time: longer than the rest before a sharp frame.
  std::this_thread::sleep_for(2 * stream::Scheduler::kRestAfter);
  EXPECT_EQ(framesSent(), 2u);
  EXPECT_EQ(frames(video_->sent()).back().frameNo, 2u);
}

TEST_F(VideoStreamTest, AFrameLargerThanOneMessageArrivesWhole) {
  streaming({{"codecs", "vp8"}});
  bridge_->pushFrame(1280, 720, pixels(noise(1280, 720, 7)));
  auto large = waitForFrame(1, [](const auto& f) {
    return f.width == 1280 && f.data.size() > agentcore::kMaxChannelMessage;
  });
  ASSERT_TRUE(large);
  EXPECT_GT(large->messages, 1u);
  stream::WireReader reader;
  for (const auto& m : binaries(video_->sent())) {
    EXPECT_LE(m.size(), agentcore::kMaxChannelMessage);
    (void)reader.read(m);
  }
  EXPECT_EQ(reader.dropped(), 0u);
}

// An acknowledgement steers the rate only: it posts nothing and does not count as control, however
// many come, and frames keep flowing.
TEST_F(VideoStreamTest, AcknowledgementsAreNoInputAndDoNotCountAsControl) {
  streaming({{"codecs", "vp8"}});
  bridge_->clearEvents();
  for (int frame = 1; frame <= 3; ++frame) {
    input_->receive(R"({"kind":"ack","frame":")" + std::to_string(frame) + R"("})");
  }
  input_->receive(R"({"kind":"ack","frame":"none"})");
  change(130, 5);
  ASSERT_TRUE(waitForFrame(1, [](const auto&) { return true; }));
  // Nothing to wait for but the input task: it would have posted the acks long before this.
  EXPECT_FALSE(ui_->waitFor([&] { return session_->snapshot().control; }, 500ms));
  EXPECT_TRUE(bridge_->events().empty());
}

// While the channel backs up, frames are skipped rather than queued: once its queue holds more
// than the pacer lets wait, nothing more goes in, however many frames come.
void viewerStopsReading(const std::shared_ptr<FakeDataChannel>& video,
                        platform::FakeBridge& bridge) {
  // Before the pacer has measured the link, it holds frames behind more than this.
  constexpr std::uint64_t kUnmeasuredLimit = 512 * 1024;
  video->stall();
  std::uint32_t seed = 1;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (video->bufferedAmount() <= kUnmeasuredLimit && std::chrono::steady_clock::now() < until) {
    bridge.pushFrame(640, 480, pixels(noise(640, 480, ++seed)));
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_GT(video->bufferedAmount(), kUnmeasuredLimit);
  std::this_thread::sleep_for(300ms);  // a frame encoded meanwhile goes out
  const auto queued = video->bufferedAmount();
  const auto sent = frames(video->sent()).size();
  for (int i = 0; i < 10; ++i) {
    bridge.pushFrame(640, 480, pixels(noise(640, 480, ++seed)));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(video->bufferedAmount(), queued);
  EXPECT_EQ(frames(video->sent()).size(), sent);
}

TEST_F(VideoStreamTest, AViewerThatStopsReadingMakesTheAgentSkipFrames) {
  streaming({{"codecs", "vp9"}});
  viewerStopsReading(video_, *bridge_);
}

TEST_F(StreamTest, AViewerThatStopsReadingMakesTheAgentSkipTileFramesToo) {
  streaming();
  viewerStopsReading(video_, *bridge_);
}

struct ParamCase {
  const char* fps;
  const char* maxw;
  int wantFps;
  int wantMaxW;
};
// Readable, stable test names (the default prints the pointers' bytes).
void PrintTo(const ParamCase& c, std::ostream* os) {
  *os << "fps " << (c.fps ? c.fps : "none") << ", maxw " << (c.maxw ? c.maxw : "none");
}

class StreamParamTest : public StreamTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(StreamParamTest, CaptureRunsAtTheCheckedRateAndFramesHaveTheCheckedWidth) {
  grant();
  const auto& c = GetParam();
  core::StringMap args{{"sdp", "x"}};
  if (c.fps) args["fps"] = c.fps;
  if (c.maxw) args["maxw"] = c.maxw;
  ASSERT_EQ(run("stream_start", args).error, "");
  auto video = peers_.last()->openChannel("video");
  ASSERT_TRUE(ui_->waitFor([&] { return !bridge_->starts().empty(); }));
  EXPECT_EQ(bridge_->starts()[0].fps, c.wantFps);
  EXPECT_EQ(bridge_->starts()[0].maxWidth, 0) << "the capture runs at full size";
  constexpr int kWide = 4100;
  bridge_->pushFrame(kWide, 8, pixels(twoColourPicture(kWide, 8)));
  ASSERT_TRUE(video->waitFor([](const auto& s) { return frames(s).size() == 1; }));
  EXPECT_EQ(frames(video->sent())[0].width, std::min(kWide, c.wantMaxW));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamParamTest,
    ::testing::Values(ParamCase{"0", "0", 30, 1600}, ParamCase{"61", nullptr, 30, 1600},
                      ParamCase{"-1", "4000", 30, 4000}, ParamCase{"abc", "-5", 30, 1600},
                      ParamCase{"60", "800", 60, 800}, ParamCase{"1", "1", 1, 1}));

}  // namespace
}  // namespace tarnu::testing
