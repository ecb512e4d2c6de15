#pragma once

#include <chrono>
#include <cstdint>

#include "core/error.h"
#include "core/image.h"
#include "platform/bridge.h"

namespace tarnu::agentcore {

// The bridge's continuous capture in C++ terms; the one reader of its frame buffer.

// The number of the newest frame the bridge holds; 0 before the first.
std::int64_t newestFrameNumber(platform::Bridge& bridge);

// The newest frame after number `after`, waiting up to `timeout` for one, written into `into`:
// its buffer serves again when nobody else holds it and the frame has its size, else `into`
// becomes a new picture of the frame's size. The frame's number; 0 when none newer came in time;
// an error when the frames kept changing size while being taken.
core::Result<std::int64_t> takeNewestFrame(platform::Bridge& bridge, std::int64_t after,
                                           std::chrono::milliseconds timeout, core::Image& into);

}  // namespace tarnu::agentcore
