/*
 * Wraps libsodium for X25519, SHA-256, constant-time comparison and XChaCha20-Poly1305, and
 * OpenSSL for HKDF, and formats the safety code. The functions keep no state between calls apart
 * from libsodium's one-time setup, which each libsodium wrapper triggers first. Bad peer keys and
 * HKDF failures come back as errors and a bad tag as false, while a failed libsodium setup ends
 * the process.
 */
#include "e2e/primitives.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tarnu::e2e {
namespace {

// The static local runs sodium_init once, even when several threads arrive together. It returns 1
// if the library was already set up, hence the test for >= 0 rather than == 0.
void ensureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // libsodium cannot pick its implementations: nothing here is safe
}

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

Key x25519Base(const Key& privateKey) {
  ensureSodium();
  Key out;
  crypto_scalarmult_base(out.data(), privateKey.data());
  return out;
}

core::Result<Key> x25519(const Key& privateKey, const Key& peerPublic) {
  ensureSodium();
  Key out;
  // libsodium returns nonzero when the result is all zeros, a secret that would not depend on the
  // private key.
  if (crypto_scalarmult(out.data(), privateKey.data(), peerPublic.data()) != 0) {
    return core::fail("e2e: X25519 with a low-order peer key");
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  ensureSodium();
  std::array<std::uint8_t, 32> out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

bool equalConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  ensureSodium();
  // sodium_memcmp takes one length for both buffers, so the sizes must match before it runs.
  // Unequal sizes return early, which reveals the length but not the content.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

core::Result<core::Bytes> hkdfSha256(std::span<const std::uint8_t> secret,
                                     std::span<const std::uint8_t> salt, std::string_view info,
                                     std::size_t length) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  // A failed fetch leaves kdf null and so ctx null too, which lets one check cover both steps.
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(
      kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, &EVP_KDF_CTX_free);
  if (!ctx) return core::fail("e2e: HKDF unavailable");
  // OSSL_PARAM takes non-const pointers but only reads through them.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  // The size of out tells HKDF how much to produce. SHA-256 limits that to 255 × 32 = 8160 bytes;
  // a longer request fails in the derive call.
  core::Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return core::fail("e2e: HKDF failed");
  }
  return out;
}

std::string formatSas(std::span<const std::uint8_t, 4> material) {
  std::uint32_t value = 0;
  // The first byte ends up highest: 01 02 03 04 gives 16,909,060, which the modulo cuts to 909,060
  // and the format prints as "909 060".
  for (std::uint8_t b : material) value = value << 8 | b;
  value %= 1'000'000;
  // Seven characters and the terminator; after the modulo both halves are at most 999.
  char text[8];
  std::snprintf(text, sizeof text, "%03u %03u", value / 1000, value % 1000);
  return text;
}

void aeadEncrypt(const Key& key, NonceView nonce, std::span<const std::uint8_t> plaintext,
                 std::string_view aad, std::span<std::uint8_t> out) {
  // libsodium is not told the size of out, so the caller must provide room for the tag.
  assert(out.size() == plaintext.size() + kTagSize);
  ensureSodium();
  // The length output is null because it is known in advance, and the other null is a secret nonce
  // this cipher does not use. A nonce must not repeat under one key; Session::Seal draws 24 random
  // bytes for each envelope.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(),
                                             plaintext.size(), bytes(aad), aad.size(), nullptr,
                                             nonce.data(), key.data());
}

bool aeadDecrypt(const Key& key, NonceView nonce, std::span<const std::uint8_t> sealed,
                 std::string_view aad, std::span<std::uint8_t> out) {
  // The lower bound comes first because the unsigned subtraction would wrap for input shorter than
  // a tag.
  assert(sealed.size() >= kTagSize && out.size() == sealed.size() - kTagSize);
  ensureSodium();
  // The tag covers aad as well as the ciphertext. Session puts its code and the tool name there,
  // so an envelope sealed for one tool fails to open as another.
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, sealed.data(),
                                                    sealed.size(), bytes(aad), aad.size(),
                                                    nonce.data(), key.data()) == 0;
}

}  // namespace tarnu::e2e
