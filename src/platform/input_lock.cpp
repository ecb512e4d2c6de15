#include "platform/input_lock.h"

namespace tarnu::platform {
namespace {

class NoInputLock final : public InputLock {
 public:
  bool available() override { return false; }
  core::Result<std::unique_ptr<Held>> lock(std::function<void()>) override {
    return core::fail("input lock not available");
  }
};

}  // namespace

std::shared_ptr<InputLock> noInputLock() { return std::make_shared<NoInputLock>(); }

}  // namespace tarnu::platform
