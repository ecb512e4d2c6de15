#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace tarnu::platform {

// Starts argv[0] (looked up in PATH) in a session of its own, standard input from /dev/null and
// no descriptor of ours beyond standard output and error, so that it outlives this process.
// Not waited for; only a failure to start is reported.
core::Result<> startDetached(const std::vector<std::string>& argv);

}  // namespace tarnu::platform
