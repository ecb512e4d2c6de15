#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "update/archive.h"
#include "update/install.h"
#include "version/version.h"

// The update client: fetches the signed manifest published beside the relay, decides whether the
// offered version is newer, downloads and checks the archive for this platform, replaces the
// running installation and starts it anew. Its one state lives in the installation: the floor of
// what it has accepted, below which it takes no manifest.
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

// The floor of an installation: the highest version and the latest publication time it has ever
// accepted for installation. A relay could otherwise hand back any older manifest that was once
// validly signed (a withdrawn release, a beta) as long as its version is above the installed one.
struct Floor {
  std::string version;        // "" for none
  core::Timestamp published;  // the zero time for none
};

// How far the publication time of a manifest may lie ahead of this computer's clock.
inline constexpr std::chrono::hours kMaxPublishedAhead{24};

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

// The floor kept at `path` (see floorPath), never below the installed version `current`: without
// a file (or a path) it is `current` with no publication time. A file that exists but cannot be
// read or decoded is an error, so that the floor is never lowered unnoticed.
core::Result<Floor> ReadFloor(const std::string& path, std::string_view current);

// Writes the floor to `path` through a temporary file and a rename, readable by the owner only.
core::Result<> WriteFloor(const std::string& path, const Floor& floor);

// Refuses a manifest whose version is below the floor's or whose publication time is older
// than the floor's (an older manifest replayed), and one published more than kMaxPublishedAhead
// after `now`. The same manifest as the floor's passes, so that a failed attempt can be retried.
core::Result<> CheckFloor(const Manifest& manifest, const Floor& floor, core::Timestamp now);

// The floor once `manifest` is accepted: the higher version and the later publication time.
Floor Raise(const Floor& floor, const Manifest& manifest);

// Raises the floor kept at `path`, read as `floor`, to `manifest` (Raise), writing only when that
// changes it; nothing without a path (an installation that keeps no floor).
core::Result<> RaiseStored(const std::string& path, const Floor& floor, const Manifest& manifest);

// Fetches and verifies the manifest and holds it against the floor (CheckFloor at `now`); newer
// is true only when it offers a package for this platform in a later version than `current`.
core::Result<CheckResult> Check(const core::ContextPtr& ctx, std::string_view relay,
                                std::string_view product, std::string_view current,
                                const Floor& floor, core::Timestamp now,
                                std::string_view publicKey = version::kUpdatePublicKey);

// Fetches this platform's archive, checks it against the manifest and stores it in a new
// owner-only temporary file, which goes with the returned archive.
core::Result<Archive> Download(const core::ContextPtr& ctx, std::string_view relay,
                               const Manifest& manifest, std::string_view product);

// The running installation: the ".app" bundle on macOS, the installation folder on Linux; the
// executable itself when the program runs from neither.
core::Result<std::string> Target(Platform platform);

// The steps above as one object, so that whoever schedules them can be tested with a fake.
class Client {
 public:
  virtual ~Client() = default;
  // Check against the installation's floor; a manifest that passes raises the floor at once,
  // whether it is installed or not: one seen while busy, one without a package for this
  // platform and one that is not newer hold the floor as well as one installed.
  virtual core::Result<CheckResult> check(const core::ContextPtr& ctx, std::string_view relay,
                                          std::string_view product, std::string_view current) = 0;
  virtual core::Result<Archive> download(const core::ContextPtr& ctx, std::string_view relay,
                                         const Manifest& manifest, std::string_view product) = 0;
  // Installs the archive that was downloaded for `manifest` and raises the floor to it.
  virtual core::Result<> install(const Archive& archive, const Manifest& manifest) = 0;
  virtual core::Result<> relaunch() = 0;
  // After a relaunch that failed: puts back the installation the last install replaced, which is
  // the program still running (see restorePrevious).
  virtual core::Result<> restore() = 0;
  // Removes the installation an update replaced, once the program that replaced it runs.
  virtual core::Result<> forgetPrevious() = 0;
  // The running program came from a package manager, which updates it instead.
  virtual bool updatedByPackageManager() = 0;
};

// What the real client works with besides its platform; the defaults are those of the running
// program.
struct ClientOptions {
  std::string publicKey = version::kUpdatePublicKey;
  // The installation that is checked against and replaced; the running one (Target) when "".
  std::string target;
  std::function<core::Timestamp()> now = [] { return core::Timestamp::now(); };
};

// The real client for installations of `platform` (the program's host names its own): it reads
// the installation's floor for every check and install, and keeps nothing in between.
std::shared_ptr<Client> newClient(Platform platform, ClientOptions options = {});

}  // namespace tarnu::update
