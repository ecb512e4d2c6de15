/*
 * Writes and reads unsigned integers as big-endian bytes using shifts, so neither the host's byte
 * order nor the pointer's alignment matters. Bounds are not checked: the caller provides 2, 4 or 8
 * bytes.
 */
#pragma once

#include <cstdint>

namespace tarnu::stream {

// Numbers in tile, end-of-frame and video messages are big-endian.
inline void putBigEndian16(std::uint8_t* out, std::uint16_t value) {
  // 0x1234 becomes 0x12, 0x34.
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value);
}

inline void putBigEndian32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

inline void putBigEndian64(std::uint8_t* out, std::uint64_t value) {
  putBigEndian32(out, static_cast<std::uint32_t>(value >> 32));
  putBigEndian32(out + 4, static_cast<std::uint32_t>(value));
}

inline std::uint16_t bigEndian16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>(in[0] << 8 | in[1]);
}

inline std::uint32_t bigEndian32(const std::uint8_t* in) {
  // Each shifted byte is widened first; promoted to int instead, a top byte of 0x80 or more would
  // reach the sign bit.
  return std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 | std::uint32_t{in[2]} << 8 |
         in[3];
}

inline std::uint64_t bigEndian64(const std::uint8_t* in) {
  // Widened before the shift, as shifting a 32-bit value by 32 is undefined.
  return std::uint64_t{bigEndian32(in)} << 32 | bigEndian32(in + 4);
}

}  // namespace tarnu::stream
