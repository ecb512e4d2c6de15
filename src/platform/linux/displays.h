#pragma once

#include <vector>

#include "platform/bridge.h"

namespace tarnu::platform {

// One display of a Linux desktop: its rectangle of the global display space (the root window on
// X11, the compositor's layout on Wayland).
struct DisplayRect {
  DisplayID id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DisplayRect&) const = default;
};

// The display of `id` in `displays`; all 0 when there is none.
DisplayRect displayOf(const std::vector<DisplayRect>& displays, DisplayID id);

}  // namespace tarnu::platform
