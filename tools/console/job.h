#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "console/console.h"
#include "core/json.h"

namespace tarnu::console {

struct JobRequest {
  std::string script;
  bool admin = false;
  std::string title;
  // Pause between polls that brought no new output.
  std::chrono::milliseconds pollInterval{300};
};

// The end of a followed job as its last status reported it.
struct JobEnd {
  std::string id;
  int exit = 0;
  std::string error;
  bool cancelled = false;  // cancelled by us because `ctx` ended
};

// Starts a script job on the agent and follows it until it is done, handing every piece of its
// output to `out` in order (and a note where output was lost because we polled too slowly).
// When `ctx` ends (Ctrl-C), the job is cancelled and followed to its end.
core::Result<JobEnd> followJob(Console& console, const core::ContextPtr& ctx,
                               const JobRequest& request,
                               const std::function<void(std::string_view)>& out);

}  // namespace tarnu::console
