#include "core/scale.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tarnu::core {
namespace {

// A w × h picture whose left half is `left` and right half `right` (four bytes each) with a
// fourth byte that is not opaque, which the scaler must not read.
std::vector<std::uint8_t> halves(int w, int h, std::array<std::uint8_t, 3> left,
                                 std::array<std::uint8_t, 3> right) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto& c = x < w / 2 ? left : right;
      std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 7;
    }
  }
  return pixels;
}

TEST(Scale, HeightFollowsTheWidthRoundedDownAndNeverZero) {
  struct Case {
    int width, height, toWidth, want;
  };
  for (const Case& c : std::vector<Case>{{2880, 1800, 1600, 1000},
                                         {1000, 1000, 333, 333},
                                         {1440, 901, 800, 500},
                                         {4000, 1, 10, 1}}) {
    EXPECT_EQ(scaledHeight(c.width, c.height, c.toWidth), c.want) << c.width << "x" << c.height;
  }
}

TEST(Scale, KeepsTheByteOrderAndMakesEveryPixelOpaque) {
  constexpr int kW = 640, kH = 400, kOutW = 320, kOutH = 200;
  const auto src = halves(kW, kH, {220, 20, 10}, {10, 20, 230});
  // A padded destination row: the stride is the caller's.
  constexpr std::size_t kStride = kOutW * 4 + 64;
  std::vector<std::uint8_t> dst(kStride * kOutH, 0);
  scaleOpaque({src.data(), kW, kH, kW * 4}, dst.data(), kOutW, kOutH, kStride);
  auto at = [&](int x, int y) { return dst.data() + y * kStride + x * 4; };
  for (auto [x, want] : {std::pair{10, std::array<int, 3>{220, 20, 10}},
                         std::pair{310, std::array<int, 3>{10, 20, 230}}}) {
    const std::uint8_t* p = at(x, 100);
    EXPECT_EQ(p[0], want[0]) << "at " << x;
    EXPECT_EQ(p[1], want[1]);
    EXPECT_EQ(p[2], want[2]);
    EXPECT_EQ(p[3], 255) << "opaque whatever the fourth source byte";
  }
  EXPECT_EQ(at(kOutW, 0)[0], 0) << "nothing written past the row";
}

}  // namespace
}  // namespace tarnu::core
