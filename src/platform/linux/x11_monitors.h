#pragma once

#include <vector>

#include "platform/linux/displays.h"

struct _XDisplay;

namespace tarnu::platform::x11 {

// The displays in the bridge's order: the active XRandR monitors with the primary one first and
// the others in RandR's order; when none is active, the inactive ones; without RandR monitors,
// the whole screen as one display (its id the root window's). At most kMaxDisplays.
std::vector<DisplayRect> listMonitors(_XDisplay* display);

}  // namespace tarnu::platform::x11
