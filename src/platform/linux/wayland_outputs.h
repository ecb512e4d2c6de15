#pragma once

#include <vector>

#include "platform/bridge.h"

namespace tarnu::platform::wayland {

// A monitor of the compositor: its wl_output global name as id, position and current mode.
struct Output {
  DisplayID id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The outputs of the compositor at $WAYLAND_DISPLAY in the order it announces them; empty when
// there is no compositor. Needs no portal, so listing displays never asks the person.
std::vector<Output> listOutputs();

}  // namespace tarnu::platform::wayland
