#pragma once

#include <vector>

#include "platform/linux/displays.h"

namespace tarnu::platform::wayland {

// The outputs of the compositor at $WAYLAND_DISPLAY in the order it announces them, each with its
// wl_output global name as id, its position and its current mode; empty when there is no
// compositor. Needs no portal, so listing displays never asks the person.
std::vector<DisplayRect> listOutputs();

}  // namespace tarnu::platform::wayland
