// The fake bridge keeps the frame hand-over contract of the real ones, so agent tests built on it
// see the same numbers.
#include "support/platform_fake/fake_bridge.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnu::platform {
namespace {

// The last two arguments are the number of the newest frame the caller knows and how long to wait
// for a newer one. The result is that same number when nothing newer came, the new frame's number
// once it is copied, or its negation when the buffer is too small.
TEST(FakeBridge, FrameHandOverFollowsTheNumbers) {
  FakeBridge bridge;
  std::int32_t w = 0, h = 0;
  std::uint8_t one = 0;
  EXPECT_EQ(bridge.trnSCKFrame(&one, 1, w, h, 0, 10), 0) << "no frame yet: last comes back";
  bridge.pushFrame(2, 1, {1, 2, 3, 255, 4, 5, 6, 255});
  // The frame needs 2 x 1 x 4 = 8 bytes and the buffer has one. Width and height are set all the
  // same and the frame stays available, so the caller can allocate and ask again.
  EXPECT_EQ(bridge.trnSCKFrame(&one, 1, w, h, 0, 10), -1) << "too small: negated number";
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  std::vector<std::uint8_t> buf(8);
  EXPECT_EQ(bridge.trnSCKFrame(buf.data(), buf.size(), w, h, 0, 10), 1);
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  EXPECT_EQ(bridge.trnSCKFrame(buf.data(), buf.size(), w, h, 1, 10), 1) << "nothing newer";

  // The push may land before or during the wait below; both give 2, so the result does not hang on
  // the timing.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bridge.pushFrame(2, 1, std::vector<std::uint8_t>(8, 9));
  });
  EXPECT_EQ(bridge.trnSCKFrame(buf.data(), buf.size(), w, h, 1, 10000), 2) << "woken by a frame";
  later.join();
}

TEST(FakeBridge, OldSerialDoesNotStopANewerCapture) {
  FakeBridge bridge;
  ASSERT_EQ(bridge.trnSCKStart(7, 1600, 30), kCaptureStarted);
  auto first = bridge.captureSerial();
  bridge.trnSCKStop();
  ASSERT_EQ(bridge.trnSCKStart(7, 1600, 30), kCaptureStarted);
  bridge.stopCapture(first);
  EXPECT_TRUE(bridge.capturing());
  bridge.stopCapture(bridge.captureSerial());
  EXPECT_FALSE(bridge.capturing());
  EXPECT_EQ(bridge.starts(), (std::vector<FakeBridge::StartCall>{{7, 1600, 30}, {7, 1600, 30}}));
}

TEST(FakeBridge, InactiveDisplaysOnlyWhenNoneIsActive) {
  FakeBridge bridge;
  // The second display leaves out active and still counts as active, so that is the default.
  bridge.setDisplays({{.id = 1, .width = 100, .height = 50, .active = false},
                      {.id = 2, .x = 100, .width = 10, .height = 10}});
  DisplayID ids[kMaxDisplays];
  ASSERT_EQ(bridge.trnDisplays(ids, kMaxDisplays), 1);
  EXPECT_EQ(ids[0], 2u);
  bridge.setDisplays({{.id = 1, .width = 100, .height = 50, .active = false}});
  ASSERT_EQ(bridge.trnDisplays(ids, kMaxDisplays), 1);
  EXPECT_EQ(ids[0], 1u);
}

TEST(FakeBridge, RecordsEveryInputEvent) {
  FakeBridge bridge;
  bridge.trnMouse(kLeftMouseDown, 3, 4, kMouseButtonLeft, 2);
  bridge.trnKey(48, 1, kFlagShift);
  bridge.trnScroll(-120, 0);
  // The length counts code points: this character is one char32_t, though UTF-16 would need two
  // units.
  bridge.trnType(U"\U0001F600", 1);
  EXPECT_EQ(bridge.events(), (std::vector<FakeBridge::Event>{
                                 FakeBridge::mouse(kLeftMouseDown, 3, 4, kMouseButtonLeft, 2),
                                 FakeBridge::key(48, true, kFlagShift), FakeBridge::scroll(-120, 0),
                                 FakeBridge::type(U"\U0001F600")}));
}

}  // namespace
}  // namespace tarnu::platform
