#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

// Signing of update manifests: the key pair, the detached signature and the manifest itself.
// The private key lives in a file outside the repository; only its public half goes into a build.
namespace tarnu::sign {

struct KeyPair {
  std::string publicKey;  // 32 bytes, standard Base64
  std::string secretKey;  // 64 bytes (seed and public key), standard Base64
};

KeyPair generateKeyPair();

// Writes the secret key to `path` (owner-only, never over an existing file) and the public key
// to `path` + ".pub"; returns the public key.
core::Result<std::string> writeKeyPair(const std::string& path);

// The public key (Base64) belonging to the secret key in the file at `path`.
core::Result<std::string> publicKeyOf(const std::string& path);

// The detached Ed25519 signature of `data` in standard Base64.
core::Result<std::string> signBytes(std::string_view secretKey, std::string_view data);

// Signs the manifest file with the secret key in `keyPath` and writes the signature, with a
// trailing newline, to "manifest.sig" in the manifest's folder; returns that file's path.
core::Result<std::string> signManifestFile(const std::string& keyPath,
                                           const std::string& manifestPath);

// The text of a manifest offering `version` with one archive under `packageKey`.
core::Result<std::string> manifestFor(const std::string& version, const std::string& packageKey,
                                      const std::string& archivePath);

}  // namespace tarnu::sign
