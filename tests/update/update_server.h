#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/encoding.h"
#include "core/json.h"
#include "relay/relay_server.h"
#include "sign/sign.h"
#include "support/scoped.h"
#include "update/update.h"
#include "update_testing.h"

namespace tarnu::update::testing {

inline constexpr const char* kProduct = "fernwartung";
// The publication time of the manifests below unless a test gives another.
inline constexpr const char* kPublished = "2024-05-01T10:00:00+02:00";

inline std::string sha256Hex(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return core::toHex(digest);
}

// A relay on 127.0.0.1 serving an update folder, and a signing key pair for it.
class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = relay::RelayServer::start({.updatesDir = folder.path()});
    ASSERT_TRUE(started) << started.error().message;
    server = std::move(*started);
    relayURL = server->url() + "/";  // the trailing slash goes away in the update location
  }

  // Writes manifest.json and its signature (with the trailing newline the signing tool writes).
  void publish(const std::string& manifest, std::optional<std::string> signature = std::nullopt) {
    writeFile(folder.path() + "/manifest.json", manifest);
    if (!signature) signature = *sign::signBytes(keys.secretKey, manifest) + "\n";
    writeFile(folder.path() + "/manifest.sig", *signature);
  }

  // A manifest offering `version` with one archive under `key`.
  static std::string manifestText(const std::string& version, const std::string& key,
                                  const std::string& file, const std::string& sha256,
                                  std::int64_t size, const std::string& published = kPublished) {
    core::Json m;
    m["version"] = version;
    m["published"] = published;
    m["notes"] = "Fehlerbehebungen";
    m["packages"][key] = {{"file", file}, {"sha256", sha256}, {"size", size}};
    return core::dump(m, 2);
  }

  // Publishes an archive and a manifest describing it as given.
  Manifest publishArchive(const std::string& archive, const std::string& file, std::int64_t size,
                          const std::string& sha256) {
    writeFile(folder.path() + "/" + file, archive);
    publish(manifestText("9.0.0", Key(kProduct), file, sha256, size));
    auto checked = check();
    EXPECT_TRUE(checked) << checked.error().message;
    return checked ? checked->manifest : Manifest{};
  }

  // A check by a program of version `current` whose installation has accepted nothing else yet.
  core::Result<CheckResult> check(const std::string& current = "0.5.7") {
    return Check(core::Context::background(), relayURL, kProduct, current, {.version = current},
                 core::Timestamp::now(), keys.publicKey);
  }

  tarnu::testing::TempDir folder{"tarnu-updates"};
  tarnu::testing::TempDir temp{"tarnu-update-tmp"};
  tarnu::testing::ScopedEnv tmpdir{"TMPDIR", temp.path()};
  sign::KeyPair keys = sign::generateKeyPair();
  std::unique_ptr<relay::RelayServer> server;
  std::string relayURL;
};

}  // namespace tarnu::update::testing
