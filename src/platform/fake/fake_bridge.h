#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/bridge.h"

namespace tarnu::platform {

// A scriptable bridge for tests: permissions can be withheld, and every prompt is recorded.
class FakeBridge final : public Bridge {
 public:
  void setPermissions(bool screen, bool control) {
    std::lock_guard lock(mu_);
    screen_ = screen;
    control_ = control;
  }
  // "screen" or "control", once per prompting call.
  std::vector<std::string> prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }

  int trnScreenAccess(int request) override {
    std::lock_guard lock(mu_);
    if (request != 0) prompts_.push_back("screen");
    return screen_ ? 1 : 0;
  }
  int trnAXTrusted(int prompt) override {
    std::lock_guard lock(mu_);
    if (prompt != 0) prompts_.push_back("control");
    return control_ ? 1 : 0;
  }

 private:
  mutable std::mutex mu_;
  bool screen_ = true;
  bool control_ = true;
  std::vector<std::string> prompts_;
};

}  // namespace tarnu::platform
