#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/leftover_scope.h"

namespace tarnu::core {

// How long the output of a killed process group is still read. A child that left the group keeps
// the pipe open forever; what it wrote before the kill is taken, then the call returns.
inline constexpr std::chrono::milliseconds kProcessGraceAfterEnd{300};

inline constexpr std::size_t kNoOutputCap = std::numeric_limits<std::size_t>::max();

struct ProcessOptions {
  // Fed to standard input; without it standard input is /dev/null.
  std::optional<std::string> input;
  // At most outputCap + 1 bytes are kept (so the caller can tell a cut), the rest is read and
  // dropped so the child never blocks on a full pipe. Applies to `output` and `errorOutput` each.
  std::size_t outputCap = kNoOutputCap;
  // When set, receives each chunk of output as it arrives, on the calling thread, instead of it
  // being collected in `output`.
  std::function<void(std::string_view)> onOutput;
  // Standard error goes to `errorOutput` instead of being interleaved with standard output.
  bool separateError = false;
  // Processes the program leaves running when it ends (started in the background, even in a
  // session of their own) are killed then, and with ctx. For commands run on someone's behalf;
  // helpers that hand over to a server of their own (a clipboard owner) leave it off.
  bool killLeftovers = false;
  // Called once the program runs (its exec succeeded), on the calling thread, before any output
  // is read. A program that could not be started ends the call with `error` and no such call.
  std::function<void()> onStarted;
};

struct ProcessResult {
  std::string output;  // standard output and error, in the order they were written
  int exitStatus = 0;  // -1 when a signal ended the process
  // The process could not be started, or the context ended while it ran: "timeout" when the
  // deadline passed, otherwise the context's error.
  std::optional<Error> error;
  std::string errorOutput;    // standard error, with ProcessOptions::separateError only
  bool contextEnded = false;  // the context ended before the call did; `error` says how
};

// Runs argv[0] (looked up in PATH) in a process group of its own, with only standard input,
// output and error inherited. When ctx ends, the whole group is killed and the output is read for
// kProcessGraceAfterEnd at most, so a child holding the pipe cannot keep the call waiting.
ProcessResult runProcess(const ContextPtr& ctx, const std::vector<std::string>& argv,
                         const ProcessOptions& options);
ProcessResult runProcess(const ContextPtr& ctx, const std::vector<std::string>& argv,
                         const std::optional<std::string>& input = std::nullopt);

// The full path of an executable found in PATH, or nothing.
std::optional<std::string> lookPath(const std::string& name);

}  // namespace tarnu::core
