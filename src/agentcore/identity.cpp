#include "agentcore/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/encoding.h"
#include "core/files.h"
#include "core/json.h"

namespace tarnu::agentcore {

namespace {
constexpr const char* kFileName = "agent.json";
constexpr const char* kFolderName = "Tarnu Fernwartung";
constexpr std::size_t kSecretBytes = 32;
constexpr unsigned kFileMode = 0600;

// Reads the file only when it is a regular file of ours that nobody else may write.
std::optional<std::string> readTrusted(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                 (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  ::close(fd);
  if (!trusted) return std::nullopt;
  auto text = core::readWholeFile(path);
  return text ? std::optional(*text) : std::nullopt;
}

}  // namespace

bool Identity::consentValidFor(const std::string& op) const {
  return !op.empty() && op == consentOp && core::Timestamp::now().before(consentUntil);
}

void Identity::clearConsent() {
  consentOp.clear();
  consentUntil = core::Timestamp();
  e2e.clear();
}

std::string encodeIdentity(const Identity& id) {
  core::Json j;
  core::putNonEmpty(j, "code", id.code);
  j["secret"] = id.secret;
  core::putNonEmpty(j, "consent_operator", id.consentOp);
  j["consent_until"] = id.consentUntil.rfc3339();
  core::putNonEmpty(j, "e2e", id.e2e);
  return core::dump(j, 2);
}

Identity decodeIdentity(std::string_view text) {
  Identity id;
  auto parsed = core::parse(text);
  if (!parsed || !parsed->is_object()) return id;
  // Each field on its own: one of the wrong type must not cost the others, least of all
  // the secret, which would give the agent a new session code.
  const core::Json& record = *parsed;
  core::JsonReader(record).str("code", id.code);
  core::JsonReader(record).str("secret", id.secret);
  core::JsonReader(record).str("consent_operator", id.consentOp);
  core::JsonReader(record).time("consent_until", id.consentUntil);
  core::JsonReader(record).str("e2e", id.e2e);
  return id;
}

IdentityStore::IdentityStore(std::shared_ptr<platform::System> system, std::string dataDir)
    : system_(std::move(system)), dataDir_(std::move(dataDir)) {}

std::string IdentityStore::folder() const {
  if (!dataDir_.empty()) return dataDir_;
  if (auto config = system_->configDir()) return *config + "/" + kFolderName;
  return system_->tempDir() + "/" + kFolderName;
}

bool IdentityStore::inSharedTemp() const { return dataDir_.empty() && !system_->configDir(); }

bool IdentityStore::folderTrusted() const {
  return !inSharedTemp() || core::isPrivateDir(folder());
}

std::string IdentityStore::identityPath() const { return folder() + "/" + kFileName; }

Identity IdentityStore::loadIdentity() const {
  Identity id;
  std::optional<std::string> text;
  if (folderTrusted()) {
    text = inSharedTemp() ? readTrusted(identityPath()) : [this]() -> std::optional<std::string> {
      auto r = core::readWholeFile(identityPath());
      return r ? std::optional(*r) : std::nullopt;
    }();
  }
  if (text) id = decodeIdentity(*text);
  if (id.secret.empty()) {
    id.secret = core::randomHex(kSecretBytes);
    save(id);
  }
  return id;
}

void IdentityStore::save(const Identity& id) const {
  const std::string dir = folder();
  if (!core::makePrivateDirs(dir) || !folderTrusted()) return;
  (void)core::writeFileAtomic(identityPath(), encodeIdentity(id), kFileMode);
}

}  // namespace tarnu::agentcore
