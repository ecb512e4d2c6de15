// Internal to the JSON writer and scanner: the runs of string text that need no escape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarnu::core::detail {

// Printable ASCII other than the quote and the backslash.
inline constexpr bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Sixteen bytes for GCC's and Clang's vector extensions (SSE2 or NEON). As signed chars, the
// bytes of multi-byte characters are negative, so one comparison finds them with the controls.
using Bytes16 = signed char __attribute__((vector_size(16)));

// The length of the plain run at the start of text; 32 bytes are checked at a time.
inline std::size_t plainLength(std::string_view text) {
  std::size_t i = 0;
  for (Bytes16 a, b; i + 32 <= text.size(); i += 32) {
    std::memcpy(&a, text.data() + i, 16);
    std::memcpy(&b, text.data() + i + 16, 16);
    const Bytes16 special =
        (a < 0x20) | (a == '"') | (a == '\\') | (b < 0x20) | (b == '"') | (b == '\\');
    std::uint64_t halves[2];
    std::memcpy(halves, &special, 16);
    if ((halves[0] | halves[1]) != 0) break;
  }
  while (i < text.size() && plainByte(text[i])) ++i;
  return i;
}

}  // namespace tarnu::core::detail
