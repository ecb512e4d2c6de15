#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace tarnu::agentcore {

// The answer to every command of a supporter who does not (or no longer) hold access.
inline constexpr const char* kNotGranted = "access not granted by customer";

// What every tool returns: an output text and an optional error, both of which may be set
// (a command cut off at its deadline returns what it printed so far and "timeout").
struct ToolResult {
  std::string output;
  std::optional<core::Error> error;
};

inline ToolResult toolOk(std::string output) { return {std::move(output), std::nullopt}; }
inline ToolResult toolError(std::string message, std::string output = {}) {
  return {std::move(output), core::Error{std::move(message)}};
}

}  // namespace tarnu::agentcore
