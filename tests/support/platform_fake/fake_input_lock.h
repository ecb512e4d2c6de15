#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/input_lock.h"

namespace tarnu::platform {

// An input lock that only records: whether it is held, how often it was taken, and a way out
// the test can press.
class FakeInputLock final : public InputLock {
 public:
  bool offered = true;  // what available() answers

  bool available() override { return offered; }
  core::Result<std::unique_ptr<Held>> lock(std::function<void()> onEscape) override {
    std::lock_guard lock(state_->mu);
    if (state_->held) return core::fail("input lock: no device to lock");
    state_->held = true;
    ++state_->taken;
    state_->onEscape = std::move(onEscape);
    return std::make_unique<FakeHeld>(state_);
  }

  bool held() const {
    std::lock_guard lock(state_->mu);
    return state_->held;
  }
  int taken() const {
    std::lock_guard lock(state_->mu);
    return state_->taken;
  }
  // The person presses Ctrl+Alt+Del.
  void escape() {
    std::function<void()> onEscape;
    {
      std::lock_guard lock(state_->mu);
      onEscape = std::move(state_->onEscape);
    }
    if (onEscape) onEscape();
  }

 private:
  struct State {
    mutable std::mutex mu;
    bool held = false;
    int taken = 0;
    std::function<void()> onEscape;
  };
  class FakeHeld final : public Held {
   public:
    explicit FakeHeld(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~FakeHeld() override {
      std::lock_guard lock(state_->mu);
      state_->held = false;
      state_->onEscape = nullptr;
    }

   private:
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarnu::platform
