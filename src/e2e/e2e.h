#pragma once

// End-to-end encryption between the agent and the supporter's console: X25519 key agreement,
// a six-digit safety code, and sealed envelopes numbered per sender against replays, a reply
// addressed to the sender that asked.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "e2e/primitives.h"

namespace tarnu::e2e {

class Session;

// One X25519 private key; its public half travels as Public().
class KeyPair {
 public:
  // A pair from a known private key (fixed keys of reproducible tests).
  static KeyPair fromPrivate(const Key& privateKey) { return KeyPair(privateKey); }

  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair() { core::wipe(private_); }

  // The public key, 32 bytes in Base64 (44 characters).
  std::string Public() const;

 private:
  explicit KeyPair(const Key& privateKey) : private_(privateKey) {}

  friend core::Result<std::shared_ptr<Session>> Derive(const KeyPair&, std::string_view,
                                                       std::string_view, std::string_view,
                                                       std::string_view, bool);
  Key private_;
};

core::Result<KeyPair> NewKeyPair();

// The key agreement. The salt is always the console's key followed by the agent's, so the
// console (initiator) passes its own key as saltA and the agent passes it the peer's.
core::Result<std::shared_ptr<Session>> Derive(const KeyPair& pair, std::string_view peerKey,
                                              std::string_view saltA, std::string_view saltB,
                                              std::string_view code, bool initiator);

// What a console sends instead of its key when it claims: standard Base64 of SHA-256 over
// "tarnu-claim-v2", its 32-byte public key and the operator name. Showing the key only after the
// agent has shown its own leaves a relay in the middle no key to search for a matching code.
core::Result<std::string> KeyCommitment(std::string_view publicKey, std::string_view op);
// True when `publicKey` and `op` are what `commitment` promised.
bool MatchesCommitment(std::string_view commitment, std::string_view publicKey,
                       std::string_view op);

struct Sealed {
  std::string text;
  std::uint64_t n = 0;
};

struct Opened {
  std::string payload;  // the envelope's `b` as raw JSON, exactly as it was sealed
  std::string sender;
  std::uint64_t n = 0;
  std::uint64_t re = 0;
};

// Senders the replay table holds. A sender beyond them is refused instead of one being forgotten,
// since a forgotten sender's envelopes would open again; consoles keep a few senders (lanes) for
// the whole access. The table travels in the identity file: full, with every number at 20 digits,
// its export stays under half of the file's read limit.
inline constexpr std::size_t kReplaySenders = 512;

// The crypto session: directional keys bound to a session code, this side's sender id and
// sequence counter, and the replay table of the other side's senders. Shared by many tasks.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Seals `value` as the payload of a new envelope; `re` is the sequence number answered, 0 for
  // none, and `to` the sender that asked, empty for none. Returns the sealed text and the
  // envelope's sequence number.
  core::Result<Sealed> Seal(std::string_view tool, const core::Json& value, std::uint64_t re,
                            std::string_view to = {});
  // An envelope addressed (`to`) to another sender than this side's is refused: the relay cannot
  // hand one lane the reply meant for another. With `strict`, an envelope whose number is not
  // above the last one accepted from its sender is refused, as is a new sender once the replay
  // table is full, and the sender's counter advances.
  core::Result<Opened> Open(std::string_view tool, std::string_view sealed, bool strict);

  // The session as one Base64 text, for resuming after a restart.
  std::string Export() const;
  static core::Result<std::shared_ptr<Session>> Import(std::string_view text);

  // A second sending identity over the same keys, with counters of its own.
  std::shared_ptr<Session> Fork() const;

  // True when both sides are the same sending identity over the same keys, whatever their
  // counters: one is a later state of the other.
  bool SameKeys(const Session& other) const;

  const std::string& Code() const { return code_; }
  const std::string& SAS() const { return sas_; }

 private:
  // The other side's senders and the last number accepted from each.
  using ReplayTable = std::map<std::string, std::uint64_t>;

  Session(std::string code, const Key& send, const Key& recv, std::string sender, std::uint64_t seq,
          ReplayTable last, std::string sas);

  friend core::Result<std::shared_ptr<Session>> Derive(const KeyPair&, std::string_view,
                                                       std::string_view, std::string_view,
                                                       std::string_view, bool);
  // Lets tests seal with fixed nonces to reproduce published vectors.
  friend struct SessionTestAccess;

  // 16 hex digits from 8 random bytes.
  static std::string newSender();
  core::Result<Sealed> seal(std::string_view tool, const core::Json& value, std::uint64_t re,
                            std::string_view to, NonceView nonce);
  std::string aad(std::string_view tool) const;

  // The keys, code, sender id and SAS never change, so only the counters need the lock.
  mutable std::mutex mu_;
  const std::string code_;
  const Key send_;
  const Key recv_;
  const std::string sender_;
  std::uint64_t seq_;  // guarded by mu_
  ReplayTable last_;   // guarded by mu_
  const std::string sas_;
};

}  // namespace tarnu::e2e
