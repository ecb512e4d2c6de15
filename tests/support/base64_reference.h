#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnu::testing {

// Standard Base64 with padding read one character at a time, as plainly as it can be written:
// the reference for the table-driven decoder.
inline std::optional<std::vector<std::uint8_t>> referenceBase64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < text.size() && kAlphabet.find(text[i]) != std::string_view::npos; ++i) {
    acc = acc << 6 | static_cast<std::uint32_t>(kAlphabet.find(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if (bits > 4 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  for (int pad = bits / 2; pad > 0; --pad, ++i) {
    if (i == text.size() || text[i] != '=') return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

}  // namespace tarnu::testing
