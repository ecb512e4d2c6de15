#include "agentcore/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agentcore/bridge_frames.h"
#include "agentcore/permissions.h"
#include "core/files.h"
#include "platform/darwin/darwin.h"
#include "support/frame_pump.h"
#include "support/platform_fake/fake_bridge.h"
#include "support/scoped.h"

namespace tarnu::agentcore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Image;
using platform::FakeBridge;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Image halves(int w, int h) { return testing::twoColourPicture(w, h); }

std::vector<std::uint8_t> bytesOf(const Image& image) {
  return std::vector<std::uint8_t>(image.data(), image.data() + image.size());
}

// Close enough for a JPEG or a bilinear sample.
void expectColor(const Image& image, int x, int y, int r, int g, int b) {
  const std::uint8_t* p = image.row(y) + x * 4;
  EXPECT_NEAR(p[0], r, 12) << "at " << x << "," << y;
  EXPECT_NEAR(p[1], g, 12) << "at " << x << "," << y;
  EXPECT_NEAR(p[2], b, 12) << "at " << x << "," << y;
  EXPECT_EQ(p[3], 255) << "at " << x << "," << y;
}

std::shared_ptr<FakeBridge> twoDisplays() {
  auto bridge = std::make_shared<FakeBridge>();
  bridge->setDisplays({{.id = 7, .x = 0, .y = 0, .width = 1440.9, .height = 900},
                       {.id = 9, .x = 1440, .y = 0, .width = 1920, .height = 1080}});
  return bridge;
}

TEST(Displays, ListTruncatesSizesAndMarksTheFirstAsPrimary) {
  auto bridge = twoDisplays();
  auto list = listDisplays(*bridge);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(screenListJson(*bridge), R"([{"index":0,"width":1440,"height":900,"primary":true},)"
                                     R"({"index":1,"width":1920,"height":1080,"primary":false}])");
}

TEST(Displays, NoDisplayGivesAnEmptyListAndNull) {
  FakeBridge bridge;
  EXPECT_TRUE(listDisplays(bridge).empty());
  EXPECT_EQ(screenListJson(bridge), "null");
}

TEST(Displays, InactiveDisplaysCountWhenNoneIsActive) {
  FakeBridge bridge;
  bridge.setDisplays({{.id = 3, .width = 800, .height = 600, .active = false}});
  EXPECT_EQ(displayIDs(bridge), std::vector<platform::DisplayID>{3});
}

TEST(ToRGBA, ScalesDownToMaxWidthAndKeepsNarrowerPictures) {
  Image wide = halves(2880, 1800);
  Image scaled = toRGBA(wide, 1600);
  EXPECT_EQ(scaled.width(), 1600);
  EXPECT_EQ(scaled.height(), 1000);
  expectColor(scaled, 10, 500, 220, 20, 10);
  expectColor(scaled, 1590, 500, 10, 20, 230);
  // Rounded down: 1000 · 333 / 1000.
  EXPECT_EQ(toRGBA(halves(1000, 1000), 333).height(), 333);
  EXPECT_EQ(toRGBA(halves(1440, 901), 800).height(), 500);

  for (int maxW : {0, -1, 2880, 4000}) {
    Image same = toRGBA(wide, maxW);
    EXPECT_EQ(same.width(), 2880) << maxW;
    EXPECT_EQ(same.data(), wide.data()) << "no copy for maxW " << maxW;
  }
}

TEST(ToRGBA, MovesAPictureWithAnotherCornerToTheOrigin) {
  Image whole = halves(200, 100);
  Image right = whole.sub(100, 10, 100, 50);
  Image moved = toRGBA(right, 0);
  EXPECT_EQ(moved.x(), 0);
  EXPECT_EQ(moved.y(), 0);
  EXPECT_EQ(moved.width(), 100);
  EXPECT_EQ(moved.height(), 50);
  EXPECT_NE(moved.data(), right.data());
  expectColor(moved, 0, 0, 10, 20, 230);
}

TEST(Jpeg, RoundTripKeepsSizeAndColours) {
  Image image = halves(320, 200);
  auto jpeg = encodeJpeg(image, 62);
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  auto decoded = decodeJpeg(*jpeg);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->width(), 320);
  EXPECT_EQ(decoded->height(), 200);
  expectColor(*decoded, 40, 100, 220, 20, 10);
  expectColor(*decoded, 280, 100, 10, 20, 230);

  std::vector<std::uint8_t> junk = {1, 2, 3};
  EXPECT_FALSE(decodeJpeg(junk));
}

std::shared_ptr<CaptureHub> hubOf(std::shared_ptr<FakeBridge> bridge) {
  return std::make_shared<CaptureHub>(Screen{std::move(bridge), "/tmp"});
}

TEST(BridgeFrames, NewestFrameAfterNGoesIntoTheReadersBufferWhileNobodyElseHoldsIt) {
  FakeBridge bridge;
  Image into;
  EXPECT_EQ(newestFrameNumber(bridge), 0);
  EXPECT_EQ(takeNewestFrame(bridge, 0, 0ms, into), 0) << "no frame yet";
  EXPECT_TRUE(into.empty());

  const Image first = halves(64, 32);
  const std::int64_t n1 = bridge.pushFrame(64, 32, bytesOf(first));
  bridge.pushFrame(64, 32, bytesOf(first));
  const std::int64_t n2 = bridge.pushFrame(64, 32, bytesOf(first));
  EXPECT_EQ(newestFrameNumber(bridge), n2);
  ASSERT_EQ(takeNewestFrame(bridge, n1, 0ms, into), n2) << "the newest, not the next";
  EXPECT_EQ(bytesOf(into), bytesOf(first));
  const std::uint8_t* buffer = into.data();

  std::vector<std::uint8_t> white(64 * 32 * 4, 255);
  const std::int64_t n3 = bridge.pushFrame(64, 32, white);
  ASSERT_EQ(takeNewestFrame(bridge, n2, 0ms, into), n3);
  EXPECT_EQ(into.data(), buffer) << "the same size into the same buffer";

  const Image held = into;  // a caller still holds the last frame
  bridge.pushFrame(64, 32, bytesOf(first));
  ASSERT_GT(takeNewestFrame(bridge, n3, 0ms, into).value_or(0), n3);
  EXPECT_NE(into.data(), held.data());
  EXPECT_EQ(bytesOf(held), white) << "a frame handed out is never written again";

  const std::int64_t wider = bridge.pushFrame(128, 16, bytesOf(halves(128, 16)));
  ASSERT_EQ(takeNewestFrame(bridge, n3, 0ms, into), wider);
  EXPECT_EQ(into.width(), 128);
  EXPECT_EQ(into.height(), 16);
  EXPECT_EQ(bytesOf(into), bytesOf(halves(128, 16)));
  EXPECT_EQ(takeNewestFrame(bridge, wider, 20ms, into), 0) << "nothing newer within the wait";
}

TEST(BridgeFrames, WaitsForAFrameThatComesWithinTheDeadline) {
  FakeBridge bridge;
  std::jthread later([&] {
    std::this_thread::sleep_for(50ms);
    bridge.pushFrame(8, 8, bytesOf(halves(8, 8)));
  });
  Image into;
  EXPECT_EQ(takeNewestFrame(bridge, 0, 30s, into), 1);
  EXPECT_EQ(into.width(), 8);
}

TEST(CaptureHub, ReaderStartsTheCaptureAtFullSizeAndItsFirstFrameGrowsTheBuffer) {
  auto bridge = twoDisplays();
  auto source = hubOf(bridge)->openStream(1, 0, 30);
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_EQ((*source)->Kind(), "x11-shm");
  ASSERT_EQ(bridge->starts().size(), 1u);
  EXPECT_EQ(bridge->starts()[0], (FakeBridge::StartCall{9, 0, 30}));

  Image frame = halves(64, 32);
  bridge->pushFrame(64, 32, bytesOf(frame));
  auto ctx = core::Context::background();
  auto got = (*source)->Next(ctx, 1s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(bytesOf(**got), bytesOf(frame));

  // Nothing new: none and no error, after the timeout; then a new frame still counts.
  auto start = std::chrono::steady_clock::now();
  auto none = (*source)->Next(ctx, 50ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  // The latest frame can be had again, for a whole picture on a still screen.
  auto again = (*source)->Again(ctx);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(bytesOf(**again), bytesOf(frame));
  bridge->pushFrame(64, 32, bytesOf(frame));
  auto next = (*source)->Next(ctx, 1s);
  ASSERT_TRUE(next && *next);
}

TEST(CaptureHub, SecondReaderOfTheDisplayJoinsWithItsOwnWidthAndStealsNothing) {
  auto bridge = twoDisplays();
  auto hub = hubOf(bridge);
  auto wide = hub->openStream(0, 0, 30);
  auto narrow = hub->openStream(0, 32, 30);
  ASSERT_TRUE(wide && narrow);
  EXPECT_EQ(bridge->starts().size(), 1u) << "the second reader joins the running capture";

  bridge->pushFrame(64, 32, bytesOf(halves(64, 32)));
  auto ctx = core::Context::background();
  auto big = (*wide)->Next(ctx, 1s);
  auto small = (*narrow)->Next(ctx, 1s);
  ASSERT_TRUE(big && *big && small && *small);
  EXPECT_EQ((*big)->width(), 64);
  EXPECT_EQ((*small)->width(), 32);
  EXPECT_EQ((*small)->height(), 16);

  (*wide)->Close();
  EXPECT_TRUE(bridge->capturing()) << "the other reader still reads it";
  bridge->pushFrame(64, 32, bytesOf(halves(64, 32)));
  auto still = (*narrow)->Next(ctx, 1s);
  ASSERT_TRUE(still && *still);
  (*narrow)->Close();
  EXPECT_FALSE(bridge->capturing());
}

TEST(CaptureHub, ReaderOfAnotherDisplayWhileOneIsStreamedIsRefused) {
  auto bridge = twoDisplays();
  auto hub = hubOf(bridge);
  auto first = hub->openStream(0, 0, 30);
  ASSERT_TRUE(first);
  auto other = hub->openStream(1, 0, 30);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "screen capture: another display is being streamed");
  EXPECT_EQ(bridge->starts().size(), 1u);
}

TEST(CaptureHub, CaptureThatEndsByItselfIsAnErrorForItsReaders) {
  // Without a reason from the bridge, and with the one it gives (the desktop ended the sharing).
  for (std::string reason : {"", "screen sharing: the desktop portal went away"}) {
    auto bridge = twoDisplays();
    auto source = hubOf(bridge)->openStream(0, 0, 30);
    ASSERT_TRUE(source);
    bridge->endCapture(reason);
    auto got = (*source)->Next(core::Context::background(), 50ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, reason.empty() ? "screen capture ended" : reason);
  }
}

TEST(CaptureHub, SingleFrameOfAnotherDisplayPausesTheStreamWhichNeverSeesThatPicture) {
  auto bridge = twoDisplays();
  auto hub = hubOf(bridge);
  auto stream = hub->openStream(0, 0, 15);
  ASSERT_TRUE(stream);
  auto ctx = core::Context::background();
  bridge->pushFrame(16, 16, bytesOf(halves(16, 16)));
  ASSERT_TRUE(*(*stream)->Next(ctx, 1s));

  // Only the single frame's own capture gets a picture of its display.
  std::thread otherDisplay([&] {
    while (bridge->starts().size() < 2) std::this_thread::sleep_for(1ms);
    bridge->pushFrame(1920, 1080, bytesOf(halves(1920, 1080)));
  });
  auto shot = hub->grab(ctx, 1);
  otherDisplay.join();
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_EQ(shot->width(), 1920);
  ASSERT_EQ(bridge->starts().size(), 3u);
  EXPECT_EQ(bridge->starts()[1], (FakeBridge::StartCall{9, 0, 30}));
  EXPECT_EQ(bridge->starts()[2], (FakeBridge::StartCall{7, 0, 15})) << "the stream goes on";
  EXPECT_TRUE(bridge->capturing());

  // The stream's next frame is its own display's, not the single frame of the other one.
  auto none = (*stream)->Next(ctx, 50ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  bridge->pushFrame(16, 16, bytesOf(halves(16, 16)));
  auto next = (*stream)->Next(ctx, 1s);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->width(), 16);
}

TEST(CaptureHub, SingleFrameOfTheStreamedDisplayIsTheStreamsLatestFrame) {
  auto bridge = twoDisplays();
  auto hub = hubOf(bridge);
  auto stream = hub->openStream(1, 800, 30);
  ASSERT_TRUE(stream);
  bridge->pushFrame(1920, 1080, bytesOf(halves(1920, 1080)));
  auto shot = hub->grab(core::Context::background(), 1);
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_EQ(shot->width(), 1920) << "full size: the stream's width is its own";
  EXPECT_EQ(bridge->starts().size(), 1u);
}

TEST(CaptureHub, EndedContextIsAnError) {
  auto source = hubOf(twoDisplays())->openStream(0, 0, 10);
  ASSERT_TRUE(source);
  auto ctx = core::Context::withCancel(core::Context::background());
  ctx->cancel();
  auto got = (*source)->Next(ctx, 1s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, core::Context::kCanceled);
}

TEST(CaptureHub, ReaderPicksTheDisplayOrTheFirst) {
  auto bridge = twoDisplays();
  ASSERT_TRUE(hubOf(bridge)->openStream(5, 1600, 15));
  EXPECT_EQ(bridge->starts().back(), (FakeBridge::StartCall{7, 0, 15}));

  auto none = std::make_shared<FakeBridge>();
  ASSERT_TRUE(hubOf(none)->openStream(0, 0, 15));
  EXPECT_EQ(none->starts().back().displayID, 0u);
}

TEST(CaptureHub, FallsBackToScreenshotsWhenTheCaptureCannotStart) {
  auto bridge = twoDisplays();
  bridge->setStartResult(platform::kCaptureNoContent);
  testing::ScopedEnv debug("TARNU_DEBUG", "1");
  ::testing::internal::CaptureStderr();
  auto source = hubOf(bridge)->openStream(1, 800, 15);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)->Kind(), "screenshot");
  EXPECT_EQ(err, "screencapturekit start failed: rc=-2 display=1 id=9\n");
}

TEST(CaptureHub, StartTheBridgeSaysWhyItRefusedIsAnErrorNotScreenshots) {
  constexpr const char* kWhy = "screen sharing: the person cancelled the system's sharing dialog";
  auto bridge = twoDisplays();
  auto hub = hubOf(bridge);
  bridge->setStartResult(platform::kCaptureDenied);
  bridge->setError(kWhy);
  auto source = hub->openStream(0, 0, 15);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message, kWhy);
  bridge->setError(kWhy);
  auto shot = hub->grab(core::Context::background(), 0);
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().message, kWhy);
  EXPECT_EQ(bridge->starts().size(), 2u) << "each request asked once, nothing retried";
}

TEST(CaptureHub, RefusedWithoutScreenPermission) {
  auto bridge = twoDisplays();
  bridge->setPermissions(false, true);
  auto hub = hubOf(bridge);
  auto source = hub->openStream(0, 0, 15);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message, kScreenPermissionError);
  EXPECT_TRUE(bridge->starts().empty());
  auto shot = hub->grab(core::Context::background(), 0);
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().message, kScreenPermissionError);
}

TEST(CaptureHub, GrabsOneFrameOfTheDisplayThroughTheBridge) {
  auto bridge = twoDisplays();
  // A frame of an earlier capture is still in the buffer; it must not be taken for ours.
  bridge->pushFrame(8, 8, bytesOf(halves(8, 8)));
  testing::FramePump pump(bridge, halves(1920, 1080));
  auto hub = hubOf(bridge);
  auto shot = hub->grab(core::Context::background(), 1);
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_EQ(shot->width(), 1920);
  EXPECT_EQ(shot->height(), 1080);
  EXPECT_EQ(bridge->starts().back().displayID, 9u);
  EXPECT_FALSE(bridge->capturing()) << "the grab's capture is stopped again";

  auto missing = hub->grab(core::Context::background(), 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "screen capture: no display 2");
}

// The macOS screenshot command, played by a script on PATH.
class ScreenshotCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    auto jpeg = encodeJpeg(halves(300, 200), 90);
    ASSERT_TRUE(jpeg);
    std::ofstream(bin_.path() + "/picture.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg->data()),
               static_cast<std::streamsize>(jpeg->size()));
    const std::string bin = bin_.path();
    script("printf '%s\\n' \"$@\" > " + bin + "/args\n" + "ls -ld \"$(dirname \"$6\")\" > " + bin +
           "/dirmode\n" + "cp " + bin + "/picture.jpg \"$6\"");
  }
  void script(const std::string& body) {
    std::string path = bin_.path() + "/screencapture";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  std::vector<std::string> args() {
    std::vector<std::string> out;
    std::ifstream in(bin_.path() + "/args");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::shared_ptr<CaptureHub> hub() {
    return std::make_shared<CaptureHub>(Screen{bridge_, tmp_.path(), actions_});
  }
  core::Result<Image> grab(int display) {
    return hub()->grab(core::Context::background(), display);
  }

  testing::TempDir bin_{"tarnu-bin"};
  testing::TempDir tmp_{"tarnu-tmp"};
  testing::ScopedEnv path_{"PATH", bin_.path() + ":" + std::getenv("PATH")};
  std::shared_ptr<FakeBridge> bridge_ = twoDisplays();
  // Where single screenshots are a command's.
  std::shared_ptr<platform::DesktopActions> actions_ = platform::darwinDesktopActions();
};

TEST_F(ScreenshotCommand, WritesIntoAPrivateFileThatIsGoneAfterwards) {
  auto shot = grab(1);
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_EQ(shot->width(), 300);
  EXPECT_EQ(shot->height(), 200);
  expectColor(*shot, 20, 100, 220, 20, 10);

  auto a = args();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(std::vector(a.begin(), a.begin() + 5),
            (std::vector<std::string>{"-x", "-D", "2", "-t", "jpg"}));
  EXPECT_THAT(a[5], StartsWith(tmp_.path() + "/tarnu-frame-"));
  EXPECT_THAT(a[5], ::testing::EndsWith(".jpg"));
  auto mode = core::readWholeFile(bin_.path() + "/dirmode");
  ASSERT_TRUE(mode);
  EXPECT_THAT(*mode, StartsWith("drwx------")) << "the folder is the agent's alone";
  EXPECT_TRUE(fs::is_empty(tmp_.path())) << "file and folder are removed";

  ASSERT_TRUE(grab(0));
  EXPECT_EQ(args()[2], "1");
}

TEST_F(ScreenshotCommand, FailureCarriesTheOutputAndLeavesNothingBehind) {
  script(R"(echo "could not create image from display"; touch "$6"; exit 1)");
  auto shot = grab(3);
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().message,
            "screencapture: could not create image from display\nexit status 1");
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(ScreenshotCommand, UndecodableFileIsAnError) {
  script(R"(echo garbage > "$6")");
  auto shot = grab(0);
  ASSERT_FALSE(shot);
  EXPECT_THAT(shot.error().message, StartsWith("jpeg: "));
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(ScreenshotCommand, PollSourceTakesTheFirstAtOnceAndThenPacesAt200Ms) {
  auto source = std::make_unique<PollSource>(hub(), 0, 150);
  auto ctx = core::Context::background();
  auto t0 = std::chrono::steady_clock::now();
  auto first = source->Next(ctx, 0ms);
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().message);
  EXPECT_EQ((*first)->width(), 150);
  EXPECT_EQ((*first)->height(), 100);
  auto second = source->Next(ctx, 0ms);
  auto t2 = std::chrono::steady_clock::now();
  ASSERT_TRUE(second && *second);
  EXPECT_GE(t2 - t0, 200ms) << "the second screenshot starts 200 ms after the first";
  EXPECT_LT(t1 - t0, 200ms) << "the first is not delayed";
  EXPECT_EQ(source->Kind(), "screenshot");

  // A context that ends during the wait ends the call with its error; on a busy machine the
  // screenshot before may have taken the whole 200 ms, and then it ends the screenshot instead.
  auto short_ = core::Context::withTimeout(ctx, 20ms);
  auto cut = source->Next(short_, 0ms);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, core::Context::kDeadlineExceeded);
}

TEST_F(ScreenshotCommand, PollSourceEndedDuringTheScreenshotEndsWithTheCallersReason) {
  script("sleep 5");
  PollSource source(hub(), 0, 150);
  auto cut = source.Next(core::Context::withTimeout(core::Context::background(), 50ms), 0ms);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, core::Context::kDeadlineExceeded);
}

}  // namespace
}  // namespace tarnu::agentcore
