#include "host/host.h"
#include "platform/linux/linux.h"

namespace tarnu::host {

const Machine& machine() {
  static const Machine instance = [] {
    auto system = platform::linuxSystem();
    return Machine{.system = system,
                   .bridge = platform::desktopBridge(),
                   .actions = platform::linuxDesktopActions(system->userName()),
                   .inputLock = platform::desktopInputLock(),
                   .installation = update::Platform::kLinux};
  }();
  return instance;
}

}  // namespace tarnu::host
