// The pieces both Linux bridges stand on: scroll clicks, the capture's serial and the frame store.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/linux/capture_slot.h"
#include "platform/linux/displays.h"
#include "platform/linux/frame_store.h"
#include "platform/linux/scroll.h"

namespace tarnu::platform {
namespace {

TEST(ScrollAccumulator, SmallStepsAddUpToWholeClicksInBothDirections) {
  struct Step {
    int vertical, horizontal;
    ScrollAccumulator::Clicks want;
  };
  ScrollAccumulator scroll;
  // One accumulator runs through all the rows, so each result depends on what the rows before left
  // over, separately for each axis. In the last two, -10 is kept and 250 gives five clicks at
  // once; then -10 - 40 = -50 completes one click back.
  const std::vector<Step> steps = {
      {120, 0, {2, 0}},    // two clicks, 20 px kept
      {30, -49, {1, 0}},   // 20 + 30 make the third click; -49 is not one yet
      {0, -1, {0, -1}},    // the 50th pixel to the other side
      {-100, 0, {-2, 0}},  // back down
      {-10, 250, {0, 5}}, {-40, 0, {-1, 0}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(scroll.add(s.vertical, s.horizontal), s.want) << s.vertical << "," << s.horizontal;
  }
  EXPECT_EQ(ScrollAccumulator::kPixelsPerClick, 50);
}

TEST(Displays, DisplayOfFindsItsIdOrNothing) {
  const std::vector<DisplayRect> list = {{7, 0, 0, 1920, 1080}, {9, 1920, 0, 1280, 1024}};
  EXPECT_EQ(displayOf(list, 9), (DisplayRect{9, 1920, 0, 1280, 1024}));
  // An unknown id gives a default DisplayRect instead of an error, so callers have to compare or
  // check for it.
  EXPECT_EQ(displayOf(list, 8), DisplayRect{});
  EXPECT_EQ(displayOf({}, 7), DisplayRect{});
}

// A capture whose end by itself the test decides.
class ScriptedCapture final : public RunningCapture {
 public:
  explicit ScriptedCapture(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
  // Clearing the flag here lets a test see that the slot has destroyed the capture.
  ~ScriptedCapture() override { *alive_ = false; }
  bool running() override { return *alive_; }

 private:
  // Shared with the test, because the flag is read after the slot has destroyed the capture.
  std::shared_ptr<bool> alive_;
};

// Starts a scripted capture in `slot`; `alive` then tells whether it still exists and runs.
int startScripted(CaptureSlot& slot, std::shared_ptr<bool>& alive) {
  // Each start gets a flag of its own: the destructor of an earlier capture clears the old flag
  // and cannot touch the new one, even when the test reuses the same variable.
  alive = std::make_shared<bool>(true);
  return slot.start([&](std::unique_ptr<RunningCapture>& out) {
    out = std::make_unique<ScriptedCapture>(alive);
    return kCaptureStarted;
  });
}

TEST(CaptureSlot, EachStartHasANewSerialAndAnOldSerialStopsNothing) {
  CaptureSlot slot;
  EXPECT_EQ(slot.serial(), 0u);
  std::shared_ptr<bool> first, second;
  ASSERT_EQ(startScripted(slot, first), kCaptureStarted);
  const std::uint64_t serial = slot.serial();
  EXPECT_NE(serial, 0u);
  ASSERT_EQ(startScripted(slot, second), kCaptureStarted);
  EXPECT_FALSE(*first) << "one capture per process: a start stops the one before";
  EXPECT_GT(slot.serial(), serial);

  slot.stop(serial);
  // 0 is what serial() gives when nothing runs, so it must not be taken to mean the current
  // capture.
  slot.stop(0);
  EXPECT_TRUE(*second) << "neither an old serial nor 0 stops the running capture";
  slot.stop(slot.serial());
  EXPECT_FALSE(*second);
  EXPECT_EQ(slot.serial(), 0u);
  slot.stop();  // nothing runs: harmless
}

TEST(CaptureSlot, CaptureThatEndsByItselfHasSerialZeroAndAFailedStartLeavesNone) {
  CaptureSlot slot;
  std::shared_ptr<bool> alive;
  ASSERT_EQ(startScripted(slot, alive), kCaptureStarted);
  *alive = false;
  // The slot was not told about the end; it has to ask running() to notice it.
  EXPECT_EQ(slot.serial(), 0u);

  ASSERT_EQ(startScripted(slot, alive), kCaptureStarted);
  // The callback leaves its out parameter empty and returns a refusal, which start() passes on
  // unchanged.
  EXPECT_EQ(slot.start([](std::unique_ptr<RunningCapture>&) { return kCaptureRefused; }),
            kCaptureRefused);
  EXPECT_FALSE(*alive) << "the running capture was stopped before the start that failed";
  EXPECT_EQ(slot.serial(), 0u);
}

TEST(CaptureSlot, StopIfStopsOnlyWhenAskedAndOnlyARunningCapture) {
  CaptureSlot slot;
  int asked = 0;
  // The comma expression counts the call and answers true, so a needless question would show in
  // the counter.
  slot.stopIf([&] { return ++asked, true; });
  EXPECT_EQ(asked, 0) << "nothing runs, nothing to ask about";
  std::shared_ptr<bool> alive;
  ASSERT_EQ(startScripted(slot, alive), kCaptureStarted);
  slot.stopIf([] { return false; });
  EXPECT_TRUE(*alive);
  slot.stopIf([] { return true; });
  EXPECT_FALSE(*alive);
  EXPECT_EQ(slot.serial(), 0u);
}

// A w × h frame of B, G, R, X pixels: the left half blue-ish, the right half red-ish.
std::vector<std::uint8_t> bgrxHalves(int w, int h, std::size_t stride) {
  // Rows start stride bytes apart, and the bytes beyond w * 4 stay 0 as padding.
  std::vector<std::uint8_t> pixels(stride * h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = pixels.data() + y * stride + x * 4;
      const bool left = x < w / 2;
      // Blue and red differ strongly in each half, so swapped channels or mirrored halves would
      // show. The fourth byte is 0, so the 255 expected later as alpha has to come from the store.
      p[0] = left ? 230 : 10;  // B
      p[1] = 20;
      p[2] = left ? 10 : 220;  // R
      p[3] = 0;
    }
  }
  return pixels;
}

TEST(FrameStore, HandsOutRgbaAtFullSizeOrScaledToTheCapturesWidth) {
  constexpr int kW = 640, kH = 400;
  // A row is 640 * 4 + 32 = 2592 bytes. Code that assumed 2560 would slip by 8 pixels with each
  // row.
  constexpr std::size_t kStride = kW * 4 + 32;  // a padded source row
  const auto pixels = bgrxHalves(kW, kH, kStride);
  struct Case {
    int maxWidth, wantWidth, wantHeight;
  };
  // A maximum width of 0 means no limit, and 4000 does not enlarge the frame. With 320 the height
  // follows the width: 400 * 320 / 640 = 200.
  for (const Case& c : std::vector<Case>{{0, 640, 400}, {4000, 640, 400}, {320, 320, 200}}) {
    // A new store for each case, so the first published frame has number 1 every time.
    FrameStore store;
    store.publish({pixels.data(), kW, kH, kStride, c.maxWidth});
    std::int32_t w = 0, h = 0;
    std::uint8_t probe = 0;
    ASSERT_EQ(store.take(&probe, 1, w, h, 0, 0), -1) << "too small: the size to allocate";
    EXPECT_EQ(w, c.wantWidth);
    EXPECT_EQ(h, c.wantHeight);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    ASSERT_EQ(store.take(rgba.data(), rgba.size(), w, h, 0, 0), 1);
    // Samples the middle row 4 pixels from each edge, far from the colour change in the centre,
    // where scaling may blend the halves. At width 320 these are x = 4 and x = 316, with the
    // change at 160.
    for (auto [x, r, b] : {std::tuple{4, 10, 230}, std::tuple{w - 4, 220, 10}}) {
      const std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(h / 2) * w + x) * 4;
      EXPECT_EQ(p[0], r) << c.maxWidth << " at " << x;
      EXPECT_EQ(p[1], 20);
      EXPECT_EQ(p[2], b);
      EXPECT_EQ(p[3], 255);
    }
    store.retain();
    EXPECT_EQ(store.take(rgba.data(), rgba.size(), w, h, 0, 0), 1)
        << "a kept frame is handed out at the same size";
    EXPECT_EQ(w, c.wantWidth);
  }
}

}  // namespace
}  // namespace tarnu::platform
