#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tarnu::core {

struct ProcessResult {
  std::string output;          // standard output and error, in the order they were written
  int exitStatus = 0;          // -1 when a signal ended the process
  std::optional<Error> error;  // the process could not be started
};

// Runs argv[0] (looked up in PATH) in a process group of its own, with standard input from
// /dev/null or fed `input`, and collects its combined output. When ctx ends, the whole group is
// killed, so a background child holding the pipe cannot keep the call waiting.
ProcessResult runProcess(const ContextPtr& ctx, const std::vector<std::string>& argv,
                         const std::optional<std::string>& input = std::nullopt);

// The full path of an executable found in PATH, or nothing.
std::optional<std::string> lookPath(const std::string& name);

}  // namespace tarnu::core
