#pragma once

// The building blocks of the end-to-end layer, kept apart so that each can be checked against
// published vectors: thin wrappers over libsodium and OpenSSL, and the safety code's text form.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/error.h"

namespace tarnu::e2e {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;

using Key = std::array<std::uint8_t, kKeySize>;
using NonceView = std::span<const std::uint8_t, kNonceSize>;

// The key in `bytes`, or nullopt when they are not exactly kKeySize long.
inline std::optional<Key> toKey(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kKeySize) return std::nullopt;
  Key key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// The X25519 public key of a private key.
Key x25519Base(const Key& privateKey);
// The X25519 shared secret; a low-order peer key (all-zero secret) is an error.
core::Result<Key> x25519(const Key& privateKey, const Key& peerPublic);

// HKDF-SHA256, extract then expand.
core::Result<core::Bytes> hkdfSha256(std::span<const std::uint8_t> secret,
                                     std::span<const std::uint8_t> salt, std::string_view info,
                                     std::size_t length);

// SHA-256 of `data`.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
// True when both hold the same bytes; the time taken does not depend on where they differ.
bool equalConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The safety code of 4 bytes of SAS material: big-endian, modulo 1,000,000, as "ddd ddd".
std::string formatSas(std::span<const std::uint8_t, 4> material);

// XChaCha20-Poly1305 (IETF). `out` takes the ciphertext followed by the tag, so it holds
// plaintext.size() + kTagSize bytes; it may start where the plaintext does (in place).
void aeadEncrypt(const Key& key, NonceView nonce, std::span<const std::uint8_t> plaintext,
                 std::string_view aad, std::span<std::uint8_t> out);
// The reverse; `out` holds sealed.size() - kTagSize bytes and may start where `sealed` does.
// False when the tag does not verify.
bool aeadDecrypt(const Key& key, NonceView nonce, std::span<const std::uint8_t> sealed,
                 std::string_view aad, std::span<std::uint8_t> out);

}  // namespace tarnu::e2e
