#pragma once

#include <chrono>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "platform/desktop_actions.h"
#include "platform/system.h"

namespace tarnu::agentcore {

// How the agent comes back after a restart, as the reboot tool tells the supporter.
inline constexpr const char* kAutostartMethod = "Autostart nach dem Login";

// An executable path made absolute against the working folder the program started in (a
// leading "./" dropped first); absolute paths are returned as they are.
std::string absoluteExecutable(const std::string& path, const std::string& startDir);

// Writes the entry that reopens the agent once at the next login; returns kAutostartMethod.
core::Result<std::string> arrangeAutostart(const platform::DesktopActions& actions,
                                           const platform::System& system);
// Removes that entry, ignoring every error. Called first thing at every start, before the
// agent connects, which makes the arrangement one-shot.
void ClearAutostart(const platform::DesktopActions& actions, const platform::System& system);
// The end of a remembered consent renewed at `now` for `window`: the reboot window instead while
// it lies further ahead and is still the stored end (a release or a new claim replaces it).
core::Timestamp renewedConsent(core::Timestamp now, std::chrono::milliseconds window,
                               core::Timestamp storedUntil, core::Timestamp rebootUntil);

// Asks the system to restart and waits for the request; its outcome is not reported.
void rebootSystem(platform::DesktopActions& actions);

}  // namespace tarnu::agentcore
