#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_actions.h"
#include "platform/system.h"

// The macOS implementations of the platform's interfaces that are plain commands and files.
namespace tarnu::platform {

// The running machine and user; `executable` is the program's path as the native layer read it
// at start (_NSGetExecutablePath).
std::shared_ptr<System> darwinSystem(std::string executable);

std::shared_ptr<DesktopActions> darwinDesktopActions();

// The default route in the output of `route -n get default`: its gateway and interface.
std::optional<DefaultRoute> defaultRouteOfRouteGet(std::string_view output);

}  // namespace tarnu::platform
