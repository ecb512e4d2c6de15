#include "core/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "core/encoding.h"

namespace tarnu::core {

// OpenSSL rather than libsodium here: it uses the processor's SHA instructions, about three
// times as fast on the 100-megabyte files this hashes.
struct Sha256::State {
  EVP_MD_CTX* md = nullptr;
  ~State() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->md = EVP_MD_CTX_new();
  if (!state_->md || EVP_DigestInit_ex(state_->md, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(state_->md, data.data(), data.size()) != 1) std::abort();
}

void Sha256::update(std::string_view data) { update(asBytes(data)); }

std::string Sha256::hexDigest() {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->md, digest, &size) != 1) std::abort();
  return toHex(std::span(digest, size));
}

}  // namespace tarnu::core
