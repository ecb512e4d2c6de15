#include "platform/linux/pixels.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnu::platform {

namespace {

// Rows at least this long are written with streaming stores.
[[maybe_unused]] constexpr std::size_t kStreamingPixels = 1024;

// Little-endian words: 0xXXRRGGBB in, 0xFFBBGGRR out.
inline std::uint32_t swap(std::uint32_t p) {
  return 0xff000000u | (p & 0x0000ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16);
}

}  // namespace

void bgrxToRgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Memory-bound: four pixels per step with shifts and masks keep pace with memcpy.
  const __m128i green = _mm_set1_epi32(0x0000ff00);
  const __m128i redBlue = _mm_set1_epi32(0x00ff00ff);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  auto convert = [&](std::size_t at) {
    __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at * 4));
    __m128i rb = _mm_and_si128(p, redBlue);
    __m128i swapped = _mm_or_si128(_mm_slli_epi32(rb, 16), _mm_srli_epi32(rb, 16));
    return _mm_or_si128(_mm_or_si128(swapped, _mm_and_si128(p, green)), alpha);
  };
  if (reinterpret_cast<std::uintptr_t>(dst) % 16 == 0 && count >= kStreamingPixels) {
    // A whole frame is larger than the caches: streaming stores skip reading the destination in.
    for (; i + 4 <= count; i += 4) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i * 4), convert(i));
    }
    _mm_sfence();
  } else {
    for (; i + 4 <= count; i += 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), convert(i));
    }
  }
#endif
  for (; i < count; ++i) {
    std::uint32_t p;
    std::memcpy(&p, src + i * 4, 4);
    p = swap(p);
    std::memcpy(dst + i * 4, &p, 4);
  }
}

void blendArgbOverBgrx(const std::uint32_t* argb, int argbWidth, int argbHeight, int left, int top,
                       std::uint8_t* dst, int width, int height, std::size_t stride) {
  int x0 = std::max(0, -left), y0 = std::max(0, -top);
  int x1 = std::min(argbWidth, width - left), y1 = std::min(argbHeight, height - top);
  for (int y = y0; y < y1; ++y) {
    const std::uint32_t* srcRow = argb + static_cast<std::size_t>(y) * argbWidth;
    std::uint8_t* dstRow = dst + static_cast<std::size_t>(top + y) * stride;
    for (int x = x0; x < x1; ++x) {
      std::uint32_t s = srcRow[x];
      std::uint32_t a = s >> 24;
      if (a == 0) continue;
      std::uint8_t* d = dstRow + static_cast<std::size_t>(left + x) * 4;
      for (int c = 0; c < 3; ++c) {
        std::uint32_t sc = (s >> (8 * c)) & 0xffu;  // B, G, R, as the destination stores them
        d[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, sc + d[c] * (255 - a) / 255));
      }
    }
  }
}

}  // namespace tarnu::platform
