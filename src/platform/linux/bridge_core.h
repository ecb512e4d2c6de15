#pragma once

#include <cstdint>
#include <vector>

#include "platform/bridge.h"
#include "platform/linux/capture_slot.h"
#include "platform/linux/displays.h"

namespace tarnu::platform {

// What the X11 and the Wayland bridge share: the display members answered from one display list,
// the continuous capture's frames, serial and stops, and the permissions neither has to ask for.
class LinuxBridge : public Bridge {
 public:
  // X11 lets any client of the display capture it and post events; on Wayland the portal asks
  // for both when its session opens.
  int trnScreenAccess(int) override { return 1; }
  int trnAXTrusted(int) override { return 1; }

  int trnDisplays(DisplayID* ids, int max) override;
  void trnBounds(DisplayID id, double& x, double& y, double& width, double& height) override;
  void trnDisplay(double& width, double& height) override;
  void trnInitCG() override { displays(); }

  std::int64_t trnSCKFrame(std::uint8_t* dst, std::uint64_t dstSize, std::int32_t& width,
                           std::int32_t& height, std::int64_t last, int timeoutMs) override {
    return capture_.store()->take(dst, dstSize, width, height, last, timeoutMs);
  }
  void trnSCKStop() override { capture_.stop(); }
  std::uint64_t captureSerial() override { return capture_.serial(); }
  void stopCapture(std::uint64_t serial) override { capture_.stop(serial); }

 protected:
  // The displays in the bridge's order, the main one first, at most kMaxDisplays; empty when the
  // display server cannot be reached.
  virtual std::vector<DisplayRect> displays() = 0;

  CaptureSlot capture_;
};

}  // namespace tarnu::platform
