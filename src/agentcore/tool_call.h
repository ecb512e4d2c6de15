#pragma once

#include <cstdint>
#include <string>

#include "agentcore/access.h"
#include "agentcore/files.h"
#include "core/context.h"
#include "core/json.h"

namespace tarnu::agentcore {

// One command of the supporter as its tool sees it.
struct ToolCall {
  const std::string& tool;
  core::ContextPtr
      ctx;  // ends with the supporter's access, and at the tool's deadline if it has one
  Access& access;
  const core::StringMap& args;  // the opened arguments
  ActivityReport report;        // one activity line with the supporter's name

  const std::string& op() const { return access.op(); }
  // The argument's text; a missing argument reads as the empty string.
  std::string str(const char* key) const;
  // A decimal integer; 0 when the text is not one or does not fit.
  int integer(const char* key) const;
  // A decimal offset; 0 when unreadable, its nearest limit when out of range.
  std::int64_t offset(const char* key) const;
  // True only for "true".
  bool flag(const char* key) const;
};

}  // namespace tarnu::agentcore
