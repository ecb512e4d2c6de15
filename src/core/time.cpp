/*
 * Converts instants to RFC 3339 text and epoch milliseconds, and reads such text back. Both text
 * getters go through format, which splits the clock's count into whole seconds and a remainder and
 * prints local time. parse takes the offset from the text instead, so the machine's zone plays no
 * part in it. The zero time bypasses the clock arithmetic in both directions.
 */
#include "core/time.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace tarnu::core {

// Truncates toward zero. The zero time gives 0, because its at_ stays at the epoch.
std::int64_t Timestamp::unixMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at_.time_since_epoch()).count();
}

std::int64_t nowMillis() { return Timestamp::now().unixMillis(); }

std::string Timestamp::rfc3339() const { return format(true); }
std::string Timestamp::rfc3339Seconds() const { return format(false); }

std::string Timestamp::format(bool fraction) const {
  if (zero_) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at_.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long nanos = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so before 1970 the remainder can be negative: -1 ns splits
  // into 0 s and -1, which becomes -1 s and 999,999,999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // A nonzero nanos has a digit that stops the trimming before it reaches the dot: 120,000,000
  // ends as ".12".
  if (fraction && nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", nanos);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
    out += buf;
  }
  return out;
}

Result<Timestamp> Timestamp::parse(std::string_view text) {
  const std::string s(text);
  auto bad = [&] { return fail("parsing time " + quote(s) + ": not RFC 3339"); };
  int year, month, day, hour, minute, second, used = 0;
  // The count from %n must be 19, so a one-digit month fails even though all six numbers were
  // read.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &used) != 6 ||
      used != 19) {
    return bad();
  }
  std::size_t i = 19;
  long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are skipped, not rounded. Shorter fractions are padded below: ".5"
      // becomes 500,000,000.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return bad();
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // Without this case the zero time's own text would be clamped to the clock's minimum and no
  // longer be isZero().
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 &&
      nanos == 0 && offset == 0) {
    return Timestamp();
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, so 12:00:00+02:00 loses 7200 seconds and becomes 10:00:00 UTC.
  std::time_t secs = timegm(&tm) - offset;
  // The clock counts nanoseconds in 64 bits (years 1677 to 2262); instants beyond that are
  // held at the nearest end rather than wrapping around.
  using Limits = std::numeric_limits<Clock::rep>;
  constexpr auto kPerSecond =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  // Clamping from the last whole second on (9,223,372,036 with a nanosecond clock) leaves room to
  // add nanos without overflow.
  if (secs >= Limits::max() / kPerSecond) return Timestamp(Clock::time_point::max());
  if (secs <= Limits::min() / kPerSecond) return Timestamp(Clock::time_point::min());
  return Timestamp(Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos))));
}

}  // namespace tarnu::core
