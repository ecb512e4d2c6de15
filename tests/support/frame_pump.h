#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "core/image.h"
#include "support/platform_fake/fake_bridge.h"

namespace tarnu::testing {

// A picture whose left half is red and right half blue, so that scaling and cropping show.
inline core::Image twoColourPicture(int w, int h) {
  core::Image image = core::Image::create(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = image.row(y) + static_cast<std::size_t>(x) * 4;
      const bool left = x < w / 2;
      p[0] = left ? 220 : 10;
      p[1] = 20;
      p[2] = left ? 10 : 230;
      p[3] = 255;
    }
  }
  return image;
}

// Answers every capture start of a fake bridge with a frame, as a real capture delivers its first
// frame at once. The picture can be changed between starts.
class FramePump {
 public:
  FramePump(std::shared_ptr<platform::FakeBridge> bridge, core::Image frame)
      : bridge_(std::move(bridge)), frame_(std::move(frame)), thread_([this] { run(); }) {}
  FramePump(const FramePump&) = delete;
  FramePump& operator=(const FramePump&) = delete;
  ~FramePump() {
    stop_ = true;
    thread_.join();
  }

  void setFrame(core::Image frame) {
    std::lock_guard lock(mu_);
    frame_ = std::move(frame);
  }

 private:
  void run() {
    std::size_t served = 0;
    while (!stop_) {
      if (bridge_->starts().size() > served) {
        ++served;
        core::Image frame;
        {
          std::lock_guard lock(mu_);
          frame = frame_;
        }
        bridge_->pushFrame(frame.width(), frame.height(),
                           std::vector<std::uint8_t>(frame.data(), frame.data() + frame.size()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::shared_ptr<platform::FakeBridge> bridge_;
  std::mutex mu_;
  core::Image frame_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace tarnu::testing
