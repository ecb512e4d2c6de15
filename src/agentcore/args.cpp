#include "agentcore/args.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace tarnu::agentcore {

std::optional<std::int64_t> parseNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;  // kept negative while reading, so that the minimum fits
  bool saturated = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (saturated) continue;
    if (value < (kMin + digit) / 10) {
      saturated = true;
    } else {
      value = value * 10 - digit;
    }
  }
  if (saturated) return negative ? kMin : kMax;
  if (negative) return value;
  return value == kMin ? kMax : -value;
}

int parseDecimal(std::string_view text) {
  return static_cast<int>(std::clamp<std::int64_t>(
      parseOffset(text), std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::int64_t parseOffset(std::string_view text) { return parseNumber(text).value_or(0); }

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

const std::string& Args::str(const char* key) const {
  static const std::string kNone;
  auto it = map_.find(key);
  return it == map_.end() ? kNone : it->second;
}

}  // namespace tarnu::agentcore
