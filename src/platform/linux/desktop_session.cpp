#include <cstdlib>
#include <string_view>

#include "platform/linux/linux.h"

namespace tarnu::platform {

bool waylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return (type != nullptr && std::string_view(type) == "wayland") ||
         (display != nullptr && *display != '\0');
}

std::shared_ptr<Bridge> desktopBridge() {
  return waylandSession() ? newWaylandBridge() : newX11Bridge("");
}

std::shared_ptr<InputLock> desktopInputLock() {
  if (waylandSession()) return noInputLock();
  const std::string program = linuxSystem()->executablePath();
  return x11InputLock(program.substr(0, program.rfind('/') + 1) + kInputLockHelperName, "");
}

}  // namespace tarnu::platform
