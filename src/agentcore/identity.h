#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Where "agent.json" lives and how it is read and written. Every failure is swallowed:
// persistence is best effort and never changes the flow. Each read or write opens the folder
// once, without following a link, and works relative to that descriptor; a folder or file that
// is not ours alone (owned by another user, writable by group or world, a link, larger than
// kIdentityFileLimit) is never read or written, in every location.
inline constexpr std::size_t kIdentityFileLimit = 65536;

class IdentityStore {
 public:
  IdentityStore(std::shared_ptr<platform::System> system, std::string dataDir);

  std::string identityPath() const;
  // Reads the file; makes and saves a new secret when there is none.
  Identity loadIdentity() const;
  // Never writes more than kIdentityFileLimit: a record that would not fit is written without its
  // crypto session, then without its consent, so the secret always survives.
  void save(const Identity& id) const;

 private:
  std::string folder() const;

  std::shared_ptr<platform::System> system_;
  std::string dataDir_;
};

}  // namespace tarnu::agentcore
