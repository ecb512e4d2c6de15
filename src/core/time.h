#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnu::core {

// A wall-clock instant, or the zero time ("0001-01-01T00:00:00Z") that stands for "none".
class Timestamp {
 public:
  using Clock = std::chrono::system_clock;

  Timestamp() = default;
  explicit Timestamp(Clock::time_point at) : at_(at), zero_(false) {}
  static Timestamp now() { return Timestamp(Clock::now()); }

  bool isZero() const { return zero_; }
  Clock::time_point point() const { return at_; }
  std::int64_t unixMillis() const;

  // RFC 3339 in local time with the zone offset ("Z" when it is zero) and up to nine
  // fractional digits, trailing zeros dropped; the zero time as "0001-01-01T00:00:00Z".
  std::string rfc3339() const;
  // The same with whole seconds.
  std::string rfc3339Seconds() const;
  static Result<Timestamp> parse(std::string_view text);

  Timestamp operator+(Clock::duration d) const { return Timestamp(at_ + d); }
  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.zero_ == b.zero_ && (a.zero_ || a.at_ == b.at_);
  }
  // The zero time lies before every real instant.
  bool before(const Timestamp& other) const {
    if (other.zero_) return false;
    return zero_ || at_ < other.at_;
  }

 private:
  std::string format(bool fraction) const;
  Clock::time_point at_{};
  bool zero_ = true;
};

std::int64_t nowMillis();

}  // namespace tarnu::core
