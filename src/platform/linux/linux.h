#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bridge.h"
#include "platform/desktop_actions.h"
#include "platform/input_lock.h"
#include "platform/system.h"

// The Linux implementations of the platform's interfaces.
namespace tarnu::platform {

// The running machine and user. The first call reads the executable's path: make it early.
std::shared_ptr<System> linuxSystem();

// elevatedHelper: the path of tarnu-elevated; empty for the one beside the running program.
std::shared_ptr<DesktopActions> linuxDesktopActions(std::string userName,
                                                    std::string elevatedHelper = {});

// The default route in the text of /proc/net/route of the rows that are up with
// destination and mask 0, the one with the lowest metric.
std::optional<DefaultRoute> defaultRouteOfProcNetRoute(std::string_view table);

// An X11 bridge on the display named `display` ("" for $DISPLAY). Tests use it with a private
// server.
std::shared_ptr<Bridge> newX11Bridge(std::string display);
// A Wayland bridge on the compositor of $WAYLAND_DISPLAY, sharing through xdg-desktop-portal on
// the session bus, both read when they are first needed. Tests use it with a private desktop.
std::shared_ptr<Bridge> newWaylandBridge();
// The lock through `helper` (a tarnu-input-lock) on the X display `display` ("" for $DISPLAY).
std::shared_ptr<InputLock> x11InputLock(std::string helper, std::string display);

// The session type decides the rest. A Wayland session may also offer X11 (Xwayland), which sees
// only its own clients: the compositor's own interfaces come first.
bool waylandSession();
// The bridge of this desktop session: Wayland's in a Wayland session, else X11's on $DISPLAY.
std::shared_ptr<Bridge> desktopBridge();
// The lock of this desktop session: on X11 through the helper beside the running program; none
// on Wayland (Xwayland would let the helper float only its own virtual devices), without a
// display or without the helper.
std::shared_ptr<InputLock> desktopInputLock();

}  // namespace tarnu::platform
