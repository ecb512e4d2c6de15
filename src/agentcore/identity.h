#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "platform/system.h"

namespace tarnu::agentcore {

// The agent's persisted identity: the relay secret, the last code and the remembered consent.
struct Identity {
  std::string code;
  std::string secret;
  std::string consentOp;  // JSON "consent_operator"
  core::Timestamp consentUntil;
  std::string e2e;  // exported crypto session, kept as opaque text

  // True when op is not empty, equals the remembered operator byte for byte, and the consent
  // window has not ended yet.
  bool consentValidFor(const std::string& op) const;
  void clearConsent();
};

std::string encodeIdentity(const Identity& id);
// The record in the file's text; what cannot be read is left empty, one field at a time.
Identity decodeIdentity(std::string_view text);

// Where "agent.json" lives and how it is read and written. A read that fails finds nothing; a
// write that fails says why, and its caller decides what depends on it. Each read or write opens
// the folder once, without following a link, and works relative to that descriptor; a folder or
// file that is not ours alone (owned by another user, writable by group or world, a link, larger
// than kIdentityFileLimit) is never read or written, in every location.
inline constexpr std::size_t kIdentityFileLimit = 65536;

class IdentityStore {
 public:
  IdentityStore(std::shared_ptr<platform::System> system, std::string dataDir);

  std::string identityPath() const;
  // Reads the file; makes and saves a new secret when there is none.
  Identity loadIdentity() const;
  // Never writes more than kIdentityFileLimit: a record that would not fit is written without its
  // crypto session, then without its consent, so the secret always survives.
  core::Result<> save(const Identity& id) const;
  // Takes the consent and the crypto session out of the file, when it holds them; the rest stays
  // as it is, and a missing file stays missing.
  void forgetConsent() const;
  // True when the folder is one that loads read (it exists and is ours alone); a failed save
  // elsewhere leaves no older record behind that a start could take up.
  bool readable() const;

 private:
  std::string folder() const;

  std::shared_ptr<platform::System> system_;
  std::string dataDir_;
};

// Saves records on a thread of its own, so that a slow or hung home file system never holds up
// whoever saves. A record handed over replaces the one still waiting (only the newest state
// counts); records land in the order they were handed over.
class IdentityWriter {
 public:
  // `patience`: how long flush() and the destructor wait for the file system.
  IdentityWriter(IdentityStore store, std::chrono::milliseconds patience);
  // Waits for the last record, `patience` at most, then lets a stuck write finish alone.
  ~IdentityWriter();
  IdentityWriter(const IdentityWriter&) = delete;
  IdentityWriter& operator=(const IdentityWriter&) = delete;

  // Returns at once.
  void save(Identity id);
  // Waits until every record handed over so far was written, `patience` at most: true once it
  // is, false when the file system did not finish in time (a slow folder), the error when the
  // write failed (a full disk, a folder not ours).
  core::Result<bool> flush() const;

 private:
  struct State;
  const std::chrono::milliseconds patience_;
  std::shared_ptr<State> state_;
};

}  // namespace tarnu::agentcore
