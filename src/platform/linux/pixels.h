#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnu::platform {

// Converts `count` pixels of the captures' 32-bit layout (bytes B, G, R, unused: the X server's
// and PipeWire's) into R, G, B, A with A = 255. Source and destination must not overlap.
void bgrxToRgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t count);

// Blends a premultiplied ARGB picture (one 32-bit value per pixel, as XFixes hands out the
// cursor) over a B, G, R, X picture of `width` × `height` with `stride` bytes per row, its
// top-left corner at (left, top) of the destination; parts outside are clipped.
void blendArgbOverBgrx(const std::uint32_t* argb, int argbWidth, int argbHeight, int left, int top,
                       std::uint8_t* dst, int width, int height, std::size_t stride);

}  // namespace tarnu::platform
