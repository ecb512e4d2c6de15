#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarnu::core {

// An RGBA picture, 4 bytes per pixel in the order R, G, B, A. Its rectangle has the top-left corner
// (x, y), which need not be (0,0); pixel (x + i, y + j) starts at byte j·stride + i·4 of data().
// Copies and sub-images share the pixel buffer, so handing a frame around never copies pixels.
class Image {
 public:
  static constexpr std::size_t kBytesPerPixel = 4;

  // The empty picture: 0 × 0, no pixels.
  Image() = default;

  // A width × height picture with its corner at (0,0) and rows packed without gaps. The pixels are
  // not initialised: whoever creates a picture fills all of it (a capture copies a whole frame in).
  static Image create(int width, int height) {
    if (width <= 0 || height <= 0) return {};
    Image image;
    image.width_ = width;
    image.height_ = height;
    image.stride_ = static_cast<std::size_t>(width) * kBytesPerPixel;
    image.size_ = image.stride_ * static_cast<std::size_t>(height);
    image.pixels_ = std::make_shared_for_overwrite<std::uint8_t[]>(image.size_);
    return image;
  }

  // The part of this picture inside the rectangle (x, y, width, height) of the same coordinate
  // space, sharing this picture's buffer; the empty picture when the two do not overlap.
  Image sub(int x, int y, int width, int height) const {
    int left = std::max(x, x_);
    int top = std::max(y, y_);
    int right = std::min(x + width, x_ + width_);
    int bottom = std::min(y + height, y_ + height_);
    if (left >= right || top >= bottom) return {};
    std::size_t offset = static_cast<std::size_t>(top - y_) * stride_ +
                         static_cast<std::size_t>(left - x_) * kBytesPerPixel;
    Image image = *this;
    image.x_ = left;
    image.y_ = top;
    image.width_ = right - left;
    image.height_ = bottom - top;
    image.pixels_ = std::shared_ptr<std::uint8_t[]>(pixels_, pixels_.get() + offset);
    image.size_ = size_ - offset;
    return image;
  }

  int x() const { return x_; }
  int y() const { return y_; }
  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }
  // Bytes from the start of one row to the start of the next; at least 4·width.
  std::size_t stride() const { return stride_; }
  // The pixel buffer: it starts at the corner pixel and runs to the end of the shared buffer, so a
  // sub-image's buffer also holds bytes outside its rectangle.
  std::uint8_t* data() const { return pixels_.get(); }
  std::size_t size() const { return size_; }
  // Whether another picture (a copy or a sub-image) holds the same buffer.
  bool shared() const { return pixels_.use_count() > 1; }
  // Row j (from 0) of the rectangle.
  std::uint8_t* row(int j) const { return data() + static_cast<std::size_t>(j) * stride_; }

 private:
  int x_ = 0;
  int y_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::size_t stride_ = 0;
  std::size_t size_ = 0;
  // Points at the corner pixel and keeps the whole buffer alive.
  std::shared_ptr<std::uint8_t[]> pixels_;
};

}  // namespace tarnu::core
