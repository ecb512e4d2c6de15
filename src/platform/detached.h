#pragma once

#include <string>
#include <vector>

namespace tarnu::platform {

// Starts argv[0] (looked up in PATH) in a session of its own, standard input from /dev/null, so
// that it outlives this process. Not waited for; a failure to start is ignored.
void startDetached(const std::vector<std::string>& argv);

}  // namespace tarnu::platform
