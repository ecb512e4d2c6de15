#include "platform/linux/bridge_core.h"

namespace tarnu::platform {

int LinuxBridge::trnDisplays(DisplayID* ids, int max) {
  int n = 0;
  for (const auto& d : displays()) {
    if (n >= max) break;
    ids[n++] = d.id;
  }
  return n;
}

void LinuxBridge::trnBounds(DisplayID id, double& x, double& y, double& width, double& height) {
  const DisplayRect d = displayOf(displays(), id);
  x = d.x;
  y = d.y;
  width = d.width;
  height = d.height;
}

void LinuxBridge::trnDisplay(double& width, double& height) {
  const auto list = displays();
  const DisplayRect main = list.empty() ? DisplayRect{} : list.front();
  width = main.width;
  height = main.height;
}

}  // namespace tarnu::platform
