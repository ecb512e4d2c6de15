#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "platform/input_lock.h"

namespace tarnu::agentcore {

// The person's input, locked for one supporter. It ends with its context, whichever comes first:
// the supporter's unlock, its deadline, the person's way out, or the end of the access it belongs
// to; then the devices are given back and onEnd runs once, on the hold's own thread.
class LockHold {
 public:
  // Locks through `lock` for as long as `ctx` lasts.
  static core::Result<std::shared_ptr<LockHold>> take(platform::InputLock& lock,
                                                      core::ContextPtr ctx,
                                                      std::function<void()> onEnd);
  LockHold(core::ContextPtr ctx, std::function<void()> onEnd);
  ~LockHold();
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

  // False once the devices are given back.
  bool held() const { return !released_; }
  // Ends the lock and returns once the devices are back. Never called on the hold's thread.
  void end();

 private:
  const core::ContextPtr ctx_;
  std::function<void()> onEnd_;
  std::unique_ptr<platform::InputLock::Held> held_;
  std::atomic<bool> released_ = false;
  std::thread thread_;
};

}  // namespace tarnu::agentcore
