// The direct stream on a Wayland desktop: an agent with the Wayland bridge on the private headless
// GNOME desktop of tests/support/wayland (whose approver answers the system's sharing dialog as
// the person would), the real WebRTC stack, and Debian's Chromium as the viewer. Runs in a private
// network namespace with only loopback; the rig stays in it.
#include <cmath>

#include "agentcore/capture.h"
#include "agentcore/stream.h"
#include "console/stream_server.h"
#include "core/encoding.h"
#include "host/host.h"
#include "integration/stream_fixture.h"
#include "platform/linux/linux.h"
#include "support/viewer_driver.h"
#include "support/wayland_portal_probe.h"
#include "support/wayland_rig.h"

namespace tarnu::testing {
namespace {

constexpr int kWidth = 1024, kHeight = 640;
// The probe window's colour, filling the screen.
constexpr const char* kFill = "c03020";
constexpr int kFillRgb[] = {0xc0, 0x30, 0x20};
constexpr auto kDeadline = 60s;
constexpr const char* kDialogHint =
    "Bitte im Systemdialog »Teilen« wählen und »Fernsteuerung erlauben« einschalten";

class WaylandStreamTest : public ClaimFixture {
 protected:
  void SetUp() override {
    ClaimFixture::SetUp();
    rig_ = std::make_unique<WaylandRig>(std::vector<std::string>{
        "--no-unshare", "--size", std::to_string(kWidth) + "x" + std::to_string(kHeight)});
    if (!rig_->error().empty()) GTEST_SKIP() << rig_->error();
    probe_ = startInputProbe(kFill);
    ASSERT_TRUE(probe_->waitFor("mapped", kDeadline));

    auto e = env();
    e.bridge = platform::newWaylandBridge();
    e.newPeer = host::peerFactory();
    grantWith(e);
    ASSERT_FALSE(HasFatalFailure());
    auto server = console::StreamServer::start(*anna_, {.display = 0, .fps = 30, .maxw = 1600});
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
  }
  void TearDown() override {
    server_.reset();
    ClaimFixture::TearDown();
    probe_.reset();
    rig_.reset();
  }

  std::unique_ptr<ViewerDriver> viewer() {
    auto v = std::make_unique<ViewerDriver>(
        std::string(TARNU_TEST_DATA) + "/../browser/viewer_driver.mjs", server_->url());
    EXPECT_EQ(v->opened.value("event", ""), "opened") << v->opened.dump();
    return v;
  }

  // The share of the canvas's pixels, away from the pointer in the middle, within 24 of the
  // probe's colour in every channel.
  static double shareOfFill(const core::Json& pixels) {
    if (pixels.value("width", 0) != kWidth || pixels.value("height", 0) != kHeight) return 0;
    auto rgba = core::base64Decode(pixels.value("rgba", ""));
    if (!rgba || rgba->size() != static_cast<std::size_t>(kWidth) * kHeight * 4) return 0;
    long n = 0, near = 0;
    for (int y = 0; y < kHeight; y += 4) {
      for (int x = 0; x < kWidth; x += 4) {
        if (std::abs(x - kWidth / 2) < 64 && std::abs(y - kHeight / 2) < 64) continue;
        const std::uint8_t* p = rgba->data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
        ++n;
        near += std::abs(p[0] - kFillRgb[0]) < 24 && std::abs(p[1] - kFillRgb[1]) < 24 &&
                std::abs(p[2] - kFillRgb[2]) < 24;
      }
    }
    return static_cast<double>(near) / static_cast<double>(n);
  }

  ScopedEnv stun_{"TARNU_STUN", "stun:127.0.0.1:3478"};  // nothing to resolve in here
  std::unique_ptr<WaylandRig> rig_;
  std::unique_ptr<LinesChild> probe_;
  std::unique_ptr<console::StreamServer> server_;
};

TEST_F(WaylandStreamTest, ChromiumShowsTheDesktopAndItsClickLandsInTheWindow) {
  auto v = viewer();
  // The person is told what to pick before the system's dialog (answered by the rig) shows.
  EXPECT_TRUE(ui_->waitForActivity(kDialogHint));
  auto first = v->waitFrames(1);
  ASSERT_FALSE(first.value("timeout", false)) << first.dump();
  EXPECT_EQ(first.value("source", ""), "pipewire");
  EXPECT_EQ(first.value("width", 0), kWidth);
  EXPECT_EQ(first.value("channelsOpened", -1), 2);  // "video" and "input"
  EXPECT_GT(shareOfFill(v->send("pixels")), 0.98);

  const std::size_t since = probe_->count();
  v->send("move 0.25 0.75");
  v->send("click");
  auto presses = probe_->waitForLines("button-press 1 at ", 1, kDeadline, since);
  ASSERT_EQ(presses.size(), 1u) << ::testing::PrintToString(probe_->lines());
  int x = -1, y = -1;
  std::sscanf(presses[0].c_str(), "button-press 1 at %d %d", &x, &y);
  EXPECT_NEAR(x, kWidth / 4, 2);
  EXPECT_NEAR(y, kHeight * 3 / 4, 2);
  EXPECT_TRUE(ui_->waitForActivity("steuert Maus und Tastatur"));
}

// A single frame through the relay: the person is asked in the system's dialog first, and the
// picture is the desktop's.
TEST_F(WaylandStreamTest, RelayFrameShowsTheWindowsColours) {
  auto jpeg = anna_->frame(deadline(), 0, 0);
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  EXPECT_TRUE(ui_->waitForActivity(kDialogHint));
  auto picture = agentcore::decodeJpeg(*jpeg);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), kWidth);
  EXPECT_EQ(picture->height(), kHeight);
  for (auto [x, y] : {std::pair{kWidth / 8, kHeight / 8}, {kWidth * 7 / 8, kHeight * 7 / 8}}) {
    const std::uint8_t* p = picture->row(y) + x * 4;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], kFillRgb[k], 16) << x << "," << y;
  }
}

// Whose the system's dialog is and when it shows, with the agent on the real desktop and a fake
// WebRTC stack, so that each stream's capture starts when the test opens its channels.
class WaylandDialogTest : public ClaimFixture {
 protected:
  static constexpr const char* kCancelled =
      "screen sharing: the person cancelled the system's sharing dialog";

  void TearDown() override {
    ClaimFixture::TearDown();
    approver_.reset();
    probe_.reset();
    rig_.reset();
  }

  // The rig with `options` and Anna granted on an agent with the Wayland bridge; skips when the
  // rig cannot start.
  void grantOnRig(std::vector<std::string> options) {
    options.insert(options.end(), {"--no-unshare", "--size",
                                   std::to_string(kWidth) + "x" + std::to_string(kHeight)});
    rig_ = std::make_unique<WaylandRig>(options);
    if (!rig_->error().empty()) GTEST_SKIP() << rig_->error();
    probe_ = startInputProbe(kFill);
    ASSERT_TRUE(probe_->waitFor("mapped", kDeadline));
    auto e = env();
    e.bridge = platform::newWaylandBridge();
    e.newPeer = peers_.factory();
    grantWith(e);
  }

  struct Stream {
    std::shared_ptr<FakePeer> peer;
    std::shared_ptr<FakeDataChannel> input, video;
  };
  // The stream `supporter` starts, with its channels open; no peer when it did not start.
  Stream stream(console::Console& supporter) {
    auto reply = supporter.exec(deadline(), "stream_start", {{"sdp", "offer"}});
    EXPECT_TRUE(reply && reply->error.empty()) << (reply ? reply->error : reply.error().message);
    auto peer = reply ? peers_.last() : nullptr;
    if (!peer) return {};
    auto input = peer->openChannel("input");
    return {peer, input, peer->openChannel("video")};
  }

  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  int hints() {
    int n = 0;
    for (const auto& a : ui_->activities()) n += a.text == kDialogHint ? 1 : 0;
    return n;
  }

  FakePeers peers_;
  std::unique_ptr<WaylandRig> rig_;
  std::unique_ptr<LinesChild> probe_;
  std::unique_ptr<LinesChild> approver_;
};

#define GRANT_ON_RIG(...)  \
  grantOnRig(__VA_ARGS__); \
  if (IsSkipped()) return; \
  ASSERT_FALSE(HasFatalFailure())

TEST_F(WaylandDialogTest, AReleaseWhileTheStreamWaitsInTheDialogEndsTheDialogAndWaitsForNobody) {
  GRANT_ON_RIG({"--no-approver"});
  ASSERT_TRUE(stream(*anna_).peer);
  ASSERT_TRUE(eventually(portalWaits, kDeadline)) << "the system's dialog is up";

  ASSERT_TRUE(anna_->release());
  EXPECT_TRUE(eventually([] { return !portalWaits(); }, 30s)) << "the dialog goes with the access";
  session_->Stop();
  EXPECT_TRUE(result()) << "the stream's close waited for nobody";
}

TEST_F(WaylandDialogTest, ANewSupporterGetsADialogOfTheirOwnAndKeepsTheScreenAfterTheOldEnds) {
  GRANT_ON_RIG({"--no-approver"});
  // Anna's stream still waits in the system's dialog when Bob is granted.
  auto annas = stream(*anna_).peer;
  ASSERT_TRUE(annas);
  ASSERT_TRUE(eventually(portalWaits, kDeadline));
  auto bob = claimed(code_, "Bob");
  ASSERT_TRUE(bob);
  auto [bobs, input, video] = stream(*bob);
  ASSERT_TRUE(bobs);
  approver_ = startApprover();  // the person answers what the desktop shows
  ASSERT_TRUE(approver_->waitFor("approver ready", kDeadline));

  auto framesAfter = [&](std::size_t n) {
    return video->waitFor([n](const auto& sent) { return frames(sent).size() > n; }, kDeadline);
  };
  ASSERT_TRUE(framesAfter(0)) << "Bob's stream runs";
  EXPECT_TRUE(eventually([&] { return annas->closed(); }, kDeadline)) << "Anna's access has ended";
  // Frames follow the pointer: Bob's moves make new ones, long after Anna's end.
  for (int i = 1; i <= 5; ++i) {
    const std::size_t seen = frames(video->sent()).size();
    input->receive(R"({"kind":"move","x":")" + std::to_string(0.1 * i) + R"(","y":"0.5"})");
    ASSERT_TRUE(framesAfter(seen)) << "move " << i;
  }
  for (const auto& s : video->sent()) {
    EXPECT_FALSE(s.text && s.str().starts_with("error:")) << s.str();
  }
  EXPECT_GE(approver_->waitForLines("pressed:", 1, 0ms).size(), 1u) << "Bob's own dialog";
}

TEST_F(WaylandDialogTest, ADeclinedDialogShowsAgainOnlyWhenTheSupporterStartsTheScreenAgain) {
  GRANT_ON_RIG({"--cancel-dialog"});
  auto frame = [&] {
    auto jpeg = anna_->frame(deadline(), 0, 0);
    return jpeg ? std::string("a picture") : jpeg.error().message;
  };
  auto click = [&] { return run("input", {{"kind", "click"}, {"x", "0.5"}, {"y", "0.5"}}).error; };
  EXPECT_EQ(frame(), kCancelled);
  EXPECT_EQ(hints(), 1);
  // Neither the frames that follow nor input (a click is three events) ask again.
  EXPECT_EQ(frame(), kCancelled);
  EXPECT_EQ(click(), kCancelled);
  EXPECT_EQ(click(), kCancelled);
  EXPECT_EQ(frame(), kCancelled);
  EXPECT_EQ(hints(), 1) << "the hint line does not repeat";

  // A new view asks once more, and so does a new stream.
  EXPECT_EQ(run("screen_end").output, "ok");
  EXPECT_EQ(frame(), kCancelled);
  EXPECT_EQ(click(), kCancelled);
  auto video = stream(*anna_).video;
  ASSERT_TRUE(video);
  EXPECT_TRUE(video->waitFor(
      [](const auto& sent) {
        return !sent.empty() && sent.back().text &&
               sent.back().str() == std::string("error:") + kCancelled;
      },
      kDeadline));
  EXPECT_EQ(click(), kCancelled);
  EXPECT_EQ(hints(), 3);
  // The approver answers one dialog after the other, so every dialog before the last is counted.
  EXPECT_TRUE(eventually([] { return dialogsAnswered() >= 3; }, kDeadline));
  EXPECT_EQ(dialogsAnswered(), 3);
}

}  // namespace
}  // namespace tarnu::testing
