#pragma once

#include <string>

#include "core/json.h"

namespace tarnu::agentcore {

// The string arguments of an opened command payload ({"args": {...}}); what cannot be read is
// left out, one argument at a time: a value that is no string costs only its own argument.
core::StringMap openedArgs(const std::string& payload);

}  // namespace tarnu::agentcore
