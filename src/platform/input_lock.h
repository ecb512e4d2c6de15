#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace tarnu::platform {

// Locks the person's own keyboards and pointers so that only the agent's injected input reaches
// the desktop.
class InputLock {
 public:
  // A lock while it is held. Destroying it gives every device back and returns once they are.
  class Held {
   public:
    virtual ~Held() = default;
  };

  virtual ~InputLock() = default;

  // False where no lock can be had (a Wayland session, no XInput2): nobody is asked then.
  virtual bool available() = 0;
  // Locks. `onEscape` runs once, on a thread of the lock, when the lock ended before its Held
  // was destroyed: the person pressed Ctrl+Alt+Del, or what holds the lock went away. It must
  // return quickly and must not destroy the Held itself.
  virtual core::Result<std::unique_ptr<Held>> lock(std::function<void()> onEscape) = 0;
  // Gives back what the holder of an earlier lock left locked when it was killed; locks still
  // held and devices that others set aside stay as they are. Called once at the program's start.
  virtual void releaseAbandoned() {}
};

// The program that holds the lock on X11, installed beside the agent.
inline constexpr const char* kInputLockHelperName = "tarnu-input-lock";

// A lock that is never available.
std::shared_ptr<InputLock> noInputLock();

}  // namespace tarnu::platform
