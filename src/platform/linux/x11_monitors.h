#pragma once

#include <vector>

#include "platform/bridge.h"

struct _XDisplay;

namespace tarnu::platform::x11 {

// One monitor: its rectangle of the root window (the global display space on X11).
struct Monitor {
  DisplayID id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The displays in the bridge's order: the active XRandR monitors with the primary one first and
// the others in RandR's order; when none is active, the inactive ones; without RandR monitors,
// the whole screen as one display (its id the root window's). At most kMaxDisplays.
std::vector<Monitor> listMonitors(_XDisplay* display);

}  // namespace tarnu::platform::x11
