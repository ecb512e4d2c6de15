#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "update/archive.h"
#include "version/version.h"

// The update client: fetches the signed manifest published beside the relay, decides whether the
// offered version is newer, downloads and checks the archive for this platform, replaces the
// running installation and starts it anew. It keeps no state between calls.
namespace tarnu::update {

// Read limits of the files under the update location.
inline constexpr std::size_t kManifestLimit = 1'048'576;
inline constexpr std::size_t kSignatureLimit = 4096;

struct Package {
  std::string file;    // relative to the update location
  std::string sha256;  // 64 lower-case hex digits
  std::int64_t size = 0;
};

struct Manifest {
  std::string version;
  core::Timestamp published;
  std::string notes;
  std::map<std::string, Package> packages;  // package key -> archive
};

struct CheckResult {
  Manifest manifest;
  bool newer = false;
};

// "https://host/updates" for "wss://host/": the update location beside the relay.
std::string BaseURL(std::string_view relay);

// The package key of this build: product, operating system and architecture.
std::string Key(std::string_view product);

// True when `offered` is a later version than `current`.
bool Newer(std::string_view offered, std::string_view current);

// Checks the detached Ed25519 signature (Base64) of the manifest with `publicKey` (Base64, the
// build's key by default) and decodes the manifest.
core::Result<Manifest> VerifyManifest(std::string_view manifest, std::string_view signature,
                                      std::string_view publicKey = version::kUpdatePublicKey);

// Fetches and verifies the manifest; newer is true only when it offers a package for this
// platform in a later version.
core::Result<CheckResult> Check(const core::ContextPtr& ctx, std::string_view relay,
                                std::string_view product, std::string_view current,
                                std::string_view publicKey = version::kUpdatePublicKey);

// Fetches this platform's archive, checks it against the manifest and stores it in a new
// owner-only temporary file, which goes with the returned archive.
core::Result<Archive> Download(const core::ContextPtr& ctx, std::string_view relay,
                               const Manifest& manifest, std::string_view product);

// The running installation: the ".app" bundle on macOS, the installation folder on Linux; the
// executable itself when the program runs from neither.
core::Result<std::string> Target();

// Replaces the running installation with the one in the archive.
core::Result<> Install(const Archive& archive);

// Starts the installed program anew, one second from now, detached from this process.
core::Result<> Relaunch();

// The steps above as one object, so that whoever schedules them can be tested with a fake.
class Client {
 public:
  virtual ~Client() = default;
  virtual core::Result<CheckResult> check(const core::ContextPtr& ctx, std::string_view relay,
                                          std::string_view product, std::string_view current) = 0;
  virtual core::Result<Archive> download(const core::ContextPtr& ctx, std::string_view relay,
                                         const Manifest& manifest, std::string_view product) = 0;
  virtual core::Result<> install(const Archive& archive) = 0;
  virtual core::Result<> relaunch() = 0;
};

// The real client with the build's signing key.
std::shared_ptr<Client> hostClient();

}  // namespace tarnu::update
