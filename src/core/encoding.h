#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarnu::core {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> asBytes(std::string_view text);
std::string_view asText(std::span<const std::uint8_t> bytes);

// Standard Base64 with padding; decoding is strict (no missing padding, no stray characters).
std::string base64Encode(std::span<const std::uint8_t> data);
std::string base64Encode(std::string_view data);
// Replaces the bytes in `data` by their Base64 text, in the same buffer when its capacity
// allows, so that a large text needs no second one.
void base64EncodeInPlace(std::string& data);
// Into a string too, for bytes that are decrypted in place and handed on as text.
template <class Out = Bytes>
std::optional<Out> base64Decode(std::string_view text);
extern template std::optional<Bytes> base64Decode(std::string_view);
extern template std::optional<std::string> base64Decode(std::string_view);

std::string toHex(std::span<const std::uint8_t> data);

// From the operating system's cryptographically secure source.
Bytes randomBytes(std::size_t count);

// Overwrites secret bytes (keys, shared secrets, opened payloads) once they are no longer needed,
// in a way the compiler cannot leave out.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);

// Wipes a local holding secret bytes on every way out of its scope.
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& secret) : secret_(secret) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    if constexpr (std::is_same_v<T, std::string>) {
      wipe(secret_);
    } else {
      wipe(std::span<std::uint8_t>(secret_.data(), secret_.size()));
    }
  }

 private:
  T& secret_;
};
// `count` random bytes as 2·count lower-case hex digits.
std::string randomHex(std::size_t count);

// UTF-8 helpers. A text is cut at a character boundary by taking the longest valid prefix
// of at most `limit` bytes; a text within the limit is returned unchanged.
bool validUtf8(std::string_view text);
// The length of the well-formed UTF-8 character at text[i] (i < size), with its code point; 0 when
// none starts there.
std::size_t decodeChar(std::string_view text, std::size_t i, char32_t& codePoint);
std::string cutAtCharBoundary(std::string_view text, std::size_t limit);

}  // namespace tarnu::core
