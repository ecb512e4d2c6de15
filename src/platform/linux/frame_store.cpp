#include "platform/linux/frame_store.h"

#include <chrono>
#include <cstring>

#include "core/scale.h"
#include "platform/linux/pixels.h"

namespace tarnu::platform {

void FrameStore::publish(const View& view) {
  {
    std::lock_guard lock(mu_);
    view_ = view;
    ++count_;
  }
  cond_.notify_all();
}

void FrameStore::retain() {
  std::lock_guard lock(mu_);
  if (view_.pixels == nullptr || view_.pixels == kept_.data()) return;
  std::size_t row = static_cast<std::size_t>(view_.width) * 4;
  std::size_t size = row * static_cast<std::size_t>(view_.height);
  if (kept_.size() < size) kept_.resize(size);
  for (int y = 0; y < view_.height; ++y) {
    std::memcpy(kept_.data() + row * y, view_.pixels + view_.stride * y, row);
  }
  view_ = {kept_.data(), view_.width, view_.height, row, view_.maxWidth};
}

std::int64_t FrameStore::take(std::uint8_t* dst, std::uint64_t dstSize, std::int32_t& width,
                              std::int32_t& height, std::int64_t last, int timeoutMs) {
  std::unique_lock lock(mu_);
  if (count_ <= last && timeoutMs > 0) {
    cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count_ > last; });
  }
  if (count_ <= last || view_.pixels == nullptr) return last;
  const bool scale = view_.maxWidth > 0 && view_.width > view_.maxWidth;
  width = scale ? view_.maxWidth : view_.width;
  height = scale ? core::scaledHeight(view_.width, view_.height, width) : view_.height;
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  if (dstSize < row * static_cast<std::size_t>(height)) return -count_;
  const std::size_t count = static_cast<std::size_t>(width) * height;
  if (scale) {
    // Scaled in the capture's order, then swapped: pixman is fast only without a conversion.
    if (scaled_.size() < count * 4) scaled_.resize(count * 4);
    core::scaleOpaque({view_.pixels, view_.width, view_.height, view_.stride}, scaled_.data(),
                      width, height, row);
    bgrxToRgba(scaled_.data(), dst, count);
  } else if (view_.stride == row) {
    bgrxToRgba(view_.pixels, dst, count);
  } else {
    for (int y = 0; y < height; ++y) {
      bgrxToRgba(view_.pixels + view_.stride * y, dst + row * y, static_cast<std::size_t>(width));
    }
  }
  return count_;
}

std::int64_t FrameStore::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace tarnu::platform
