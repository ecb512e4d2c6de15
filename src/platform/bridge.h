#pragma once

#include <memory>

namespace tarnu::platform {

// The native layer: privacy permissions now; capture, displays and input join it with the
// screen-sharing work. Results are plain numbers, as the native functions return them.
class Bridge {
 public:
  virtual ~Bridge() = default;
  // 1 when screen recording is allowed, else 0; a non-zero request lets the system ask the user.
  virtual int trnScreenAccess(int request) = 0;
  // 1 when the process may post input events, else 0; a non-zero prompt lets the system ask.
  virtual int trnAXTrusted(int prompt) = 0;
};

// The bridge of the platform this build runs on.
std::shared_ptr<Bridge> hostBridge();

}  // namespace tarnu::platform
