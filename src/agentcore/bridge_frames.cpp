#include "agentcore/bridge_frames.h"

#include <algorithm>
#include <climits>

namespace tarnu::agentcore {

std::int64_t newestFrameNumber(platform::Bridge& bridge) {
  std::int32_t w = 0, h = 0;
  std::uint8_t probe = 0;
  // No frame fits into no room, so the answer is the newest frame's number, negated.
  const std::int64_t n = bridge.trnSCKFrame(&probe, 0, w, h, 0, 0);
  return n < 0 ? -n : n;
}

core::Result<std::int64_t> takeNewestFrame(platform::Bridge& bridge, std::int64_t after,
                                           std::chrono::milliseconds timeout, core::Image& into) {
  const int timeoutMs = static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, INT_MAX));
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (into.shared()) into = core::Image::create(into.width(), into.height());
    std::uint8_t probe = 0;
    std::uint8_t* dst = into.empty() ? &probe : into.data();
    const std::uint64_t size = into.empty() ? 0 : into.size();
    std::int32_t w = 0, h = 0;
    const std::int64_t n = bridge.trnSCKFrame(dst, size, w, h, after, attempt == 0 ? timeoutMs : 0);
    if (n == after || w <= 0 || h <= 0) return 0;
    if (n > 0 && w == into.width() && h == into.height()) return n;
    // A new size: the same frame is taken again into a picture of that size.
    into = core::Image::create(w, h);
  }
  return core::fail("capture buffer");
}

}  // namespace tarnu::agentcore
