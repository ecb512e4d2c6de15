#include "core/sha256.h"

#include <sodium.h>

#include "core/encoding.h"

namespace tarnu::core {

struct Sha256::State {
  crypto_hash_sha256_state sha;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { crypto_hash_sha256_init(&state_->sha); }

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  crypto_hash_sha256_update(&state_->sha, data.data(), data.size());
}

void Sha256::update(std::string_view data) { update(asBytes(data)); }

std::string Sha256::hexDigest() {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_->sha, digest);
  return toHex(digest);
}

}  // namespace tarnu::core
