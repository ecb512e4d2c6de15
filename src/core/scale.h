#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnu::core {

// Pixels of four bytes in memory: width × height, `stride` bytes from one row to the next.
struct PixelView {
  const std::uint8_t* pixels = nullptr;
  int width = 0, height = 0;
  std::size_t stride = 0;
};

// The height of a width × height picture scaled to `toWidth` pixels wide, rounded down, at least 1.
int scaledHeight(int width, int height, int toWidth);

// The one scaler: `src` scaled (approximate bilinear, edge pixels repeated) to fill the
// `width` × `height` picture at `dst`. The first three bytes of a pixel are its colours in any
// order, which stays; the fourth is not read and written as 255 (R, G, B, A and B, G, R, X
// pictures alike come out opaque).
void scaleOpaque(const PixelView& src, std::uint8_t* dst, int width, int height,
                 std::size_t stride);

}  // namespace tarnu::core
