#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tarnu::agentcore {

// A signed decimal number and nothing else; nothing when the text is not one. Beyond the range
// of 64 bits: the nearest limit.
std::optional<std::int64_t> parseNumber(std::string_view text);
// parseNumber as an int: 0 when the text is not one, the nearest limit beyond int's range.
int parseDecimal(std::string_view text);
// parseNumber, 0 when the text is not one.
std::int64_t parseOffset(std::string_view text);

// True when the text is empty or only white space.
bool blank(std::string_view text);

// The opened arguments of one command, read by the one set of readers every tool uses. A view:
// it lives no longer than the map it reads.
class Args {
 public:
  // Implicit, so that a map of arguments can stand where a tool body takes its Args.
  Args(const core::StringMap& map) : map_(map) {}

  // Whether the argument was given, even as the empty string.
  bool has(const char* key) const { return map_.contains(key); }
  // The argument's text; a missing argument reads as the empty string.
  const std::string& str(const char* key) const;
  // A decimal integer (parseDecimal).
  int integer(const char* key) const { return parseDecimal(str(key)); }
  // A decimal offset (parseOffset).
  std::int64_t offset(const char* key) const { return parseOffset(str(key)); }
  // A decimal number, nothing when unreadable (parseNumber).
  std::optional<std::int64_t> number(const char* key) const { return parseNumber(str(key)); }
  // True only for "true".
  bool flag(const char* key) const { return str(key) == "true"; }

  const core::StringMap& all() const { return map_; }

 private:
  const core::StringMap& map_;
};

}  // namespace tarnu::agentcore
