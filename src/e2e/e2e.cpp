/*
 * Sets up a session between two parties: makes key pairs, commits to a public key before it is
 * shown, and derives the session from the exchanged keys. Derive runs X25519, then stretches the
 * secret with HKDF into two directional keys and the safety code. Both sides must pass the same
 * salts and code, or their keys and safety codes will differ.
 */
#include "e2e/e2e.h"

#include "core/encoding.h"

namespace tarnu::e2e {
namespace {

// Different info labels make HKDF give unrelated output from one secret and salt, so the displayed
// safety code reveals nothing about the keys.
constexpr std::string_view kKeysInfo = "tarnu-e2e-v1 keys ";
constexpr std::string_view kSasInfo = "tarnu-e2e-v1 sas ";
constexpr std::string_view kCommitLabel = "tarnu-claim-v2";

// Hashes the decoded key, not its Base64 text. With a fixed label and exactly 32 key bytes in
// front, op needs no separator or length.
std::optional<std::array<std::uint8_t, 32>> commitmentDigest(std::string_view publicKey,
                                                             std::string_view op) {
  auto key = core::base64Decode(publicKey);
  if (!key || key->size() != kKeySize) return std::nullopt;
  core::Bytes input(kCommitLabel.begin(), kCommitLabel.end());
  input.insert(input.end(), key->begin(), key->end());
  input.insert(input.end(), op.begin(), op.end());
  return sha256(input);
}

}  // namespace

core::Result<std::string> KeyCommitment(std::string_view publicKey, std::string_view op) {
  auto digest = commitmentDigest(publicKey, op);
  if (!digest) return core::fail("e2e: bad public key");
  return core::base64Encode(*digest);
}

// Text that does not decode, on either side, counts as a mismatch rather than an error.
bool MatchesCommitment(std::string_view commitment, std::string_view publicKey,
                       std::string_view op) {
  auto promised = core::base64Decode(commitment);
  auto digest = commitmentDigest(publicKey, op);
  return promised && digest && equalConstantTime(*promised, *digest);
}

std::string KeyPair::Public() const { return core::base64Encode(x25519Base(private_)); }

core::Result<KeyPair> NewKeyPair() {
  // The dereference relies on randomBytes returning exactly kKeySize bytes; toKey gives nullopt
  // for another length.
  return KeyPair::fromPrivate(*toKey(core::randomBytes(kKeySize)));
}

core::Result<std::shared_ptr<Session>> Derive(const KeyPair& pair, std::string_view peerKey,
                                              std::string_view saltA, std::string_view saltB,
                                              std::string_view code, bool initiator) {
  auto peerBytes = core::base64Decode(peerKey);
  auto peer = peerBytes ? toKey(*peerBytes) : std::nullopt;
  if (!peer) return core::fail("e2e: bad peer key");
  auto secret = x25519(pair.private_, *peer);
  if (!secret) return std::unexpected(secret.error());
  core::WipeOnExit wipeSecret(*secret);

  auto a = core::base64Decode(saltA);
  auto b = core::base64Decode(saltB);
  if (!a || !b) return core::fail("e2e: bad salt");
  // The order matters: swapping saltA and saltB changes every derived byte.
  core::Bytes salt = std::move(*a);
  salt.insert(salt.end(), b->begin(), b->end());

  auto keys = hkdfSha256(*secret, salt, std::string(kKeysInfo) + std::string(code), 2 * kKeySize);
  if (!keys) return std::unexpected(keys.error());
  core::WipeOnExit wipeKeys(*keys);
  auto sas = hkdfSha256(*secret, salt, std::string(kSasInfo) + std::string(code), 4);
  if (!sas) return std::unexpected(sas.error());

  // The first half carries console-to-agent traffic, the second half agent-to-console.
  Key first = *toKey(std::span(*keys).first(kKeySize));
  // The initiator sends with the first key and receives with the second, the other side the
  // reverse. Session copies both, so these locals can be wiped. Its counter starts at 0 and the
  // first envelope is number 1, which a strict Open needs, as it refuses 0 from a new sender.
  Key second = *toKey(std::span(*keys).subspan(kKeySize));
  core::WipeOnExit wipeFirst(first), wipeSecond(second);
  return std::shared_ptr<Session>(new Session(std::string(code), initiator ? first : second,
                                              initiator ? second : first, Session::newSender(), 0,
                                              {}, formatSas(std::span(*sas).first<4>())));
}

}  // namespace tarnu::e2e
