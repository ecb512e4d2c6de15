#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnu::core {

// How the four bytes of a pixel are ordered; the fourth is never read (every pixel is opaque).
enum class PixelOrder { kRgbx, kBgrx };

// Pixels in memory: width × height, `stride` bytes from one row to the next.
struct PixelView {
  const std::uint8_t* pixels = nullptr;
  int width = 0, height = 0;
  std::size_t stride = 0;
  PixelOrder order = PixelOrder::kRgbx;
};

// The height of a width × height picture scaled to `toWidth` pixels wide, rounded down, at least 1.
int scaledHeight(int width, int height, int toWidth);

// The one scaler: `src` scaled (approximate bilinear, edge pixels repeated) to fill the
// `width` × `height` picture at `dst`, written as R, G, B, A with A = 255.
void scaleToRgba(const PixelView& src, std::uint8_t* dst, int width, int height,
                 std::size_t stride);

}  // namespace tarnu::core
