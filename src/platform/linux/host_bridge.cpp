#include <cstdlib>
#include <string_view>

#include "platform/bridge.h"

namespace tarnu::platform {
namespace {

// A Wayland session may also offer X11 (Xwayland), which sees only its own clients: the
// compositor's own interfaces come first.
bool waylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return (type != nullptr && std::string_view(type) == "wayland") ||
         (display != nullptr && *display != '\0');
}

}  // namespace

std::shared_ptr<Bridge> hostBridge() {
  static const auto bridge = waylandSession() ? newWaylandBridge() : newX11Bridge("");
  return bridge;
}

}  // namespace tarnu::platform
