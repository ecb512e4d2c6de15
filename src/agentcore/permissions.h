#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "platform/bridge.h"

namespace tarnu::agentcore {

inline constexpr const char* kScreenPermissionError =
    "Bildschirmaufnahme nicht erlaubt: Kunde muss Tarnu in Systemeinstellungen > Datenschutz & "
    "Sicherheit > Bildschirmaufnahme erlauben";
inline constexpr const char* kControlPermissionError =
    "Steuerung nicht erlaubt: Kunde muss Tarnu in Systemeinstellungen > Datenschutz & Sicherheit "
    "> Bedienungshilfen erlauben";

// Makes sure the requested permissions are granted, prompting where they are not. A missing
// screen permission is reported first and ends the check.
std::optional<core::Error> preparePermissions(platform::Bridge& bridge, bool screen, bool control);

struct Permissions {
  bool screen = false;
  bool control = false;
};
// Both permissions, without prompting.
Permissions PermissionStatus(platform::Bridge& bridge);

// Shows the system's prompt: "control" for input control, anything else for screen recording.
void RequestPermission(platform::Bridge& bridge, const std::string& kind);

}  // namespace tarnu::agentcore
