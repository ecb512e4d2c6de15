/*
 * Finds out whether a relay offers an acceptable update and fetches its package. Check loads the
 * manifest and its signature, verifies them, holds the manifest against the floor and only then
 * compares it with the current version. Download relies on the manifest having passed that path,
 * since the size and hash in it are what the archive is measured by. The floor carries the version
 * and publication time already accepted: ReadFloor loads it, Raise moves it upwards, and
 * WriteFloor stores it for the next run.
 */
#include "update/update.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/encoding.h"
#include "core/files.h"
#include "core/json.h"
#include "update/http.h"

namespace tarnu::update {
namespace {

constexpr std::size_t kPublicKeyBytes = crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;
constexpr const char* kInvalidSignature = "update: invalid signature \u2013 ignoring this update";

std::string replaceFirst(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// A version as three numbers and whether it names a pre-release.
struct VersionParts {
  std::int64_t numbers[3] = {0, 0, 0};
  bool preRelease = false;
};

// A piece that is not a decimal integer counts as 0.
std::int64_t number(std::string_view piece) {
  // from_chars takes a minus sign but no plus sign, so a plus is dropped first.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Trailing characters and overflow end up here too: "4rc" gives 0, not 4.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

VersionParts splitVersion(std::string_view v) {
  VersionParts parts;
  if (v.starts_with('v')) v.remove_prefix(1);
  auto dash = v.find('-');
  parts.preRelease = dash != std::string_view::npos;
  v = v.substr(0, dash);
  for (int i = 0; i < 3; ++i) {
    auto dot = i < 2 ? v.find('.') : std::string_view::npos;  // the third piece keeps its dots
    parts.numbers[i] = number(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

core::Result<Package> decodePackage(const core::Json& value) {
  Package p;
  if (value.is_null()) return p;
  if (!value.is_object()) return core::fail("invalid manifest");
  core::JsonReader r(value);
  r.str("file", p.file).str("sha256", p.sha256).i64("size", p.size);
  if (!r.ok()) return core::fail("invalid manifest");
  return p;
}

// A JSON null gives an empty manifest, and missing packages leave the map empty. One malformed
// package rejects the whole manifest, even if it is meant for another system.
core::Result<Manifest> decodeManifest(std::string_view text) {
  auto json = core::parse(text);
  if (!json) return std::unexpected(json.error());
  Manifest m;
  if (json->is_null()) return m;
  if (!json->is_object()) return core::fail("invalid manifest");
  core::JsonReader r(*json);
  r.str("version", m.version).time("published", m.published).str("notes", m.notes);
  if (!r.ok()) return core::fail("invalid manifest");
  const core::Json* packages = r.object("packages");
  if (!r.ok()) return core::fail("invalid manifest");  // packages that are no object
  if (packages) {
    for (const auto& [key, value] : packages->items()) {
      auto p = decodePackage(value);
      if (!p) return std::unexpected(p.error());
      m.packages[key] = std::move(*p);
    }
  }
  return m;
}

// Download compares this as text, so the manifest's hash must use the same letter case as toHex.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return core::toHex(digest);
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the path would start at the root folder.
  return dir && *dir ? dir : "/tmp";
}

// A new owner-only file with a random name in the temporary folder, holding `data`; the archive
// keeps the descriptor it was written through.
core::Result<Archive> writeTempFile(std::string_view data) {
  std::string path = tempDir() + "/tarnu-update-XXXXXX";
  // mkostemp replaces the X's in place, so from here on path holds the real name. O_CLOEXEC keeps
  // the descriptor out of programs started later.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return core::fail("open " + path + ": " + errnoText(errno));
  Archive archive(path, fd);  // removes the file on every way out but success
  std::size_t written = 0;
  while (written < data.size()) {
    // write may take fewer bytes than offered, so the loop goes on from what was really written.
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail("write " + path + ": " + errnoText(errno));
    written += static_cast<std::size_t>(n);
  }
  return archive;
}

// Keeps the name a single path segment below the updates folder. Two dots are refused anywhere, so
// "a..b.zip" fails as well.
bool badFileName(std::string_view file) {
  return file.find('/') != std::string_view::npos || file.find('\\') != std::string_view::npos ||
         file.find("..") != std::string_view::npos;
}

}  // namespace

std::string BaseURL(std::string_view relay) {
  std::string url(relay);
  while (url.ends_with('/')) url.pop_back();
  url = replaceFirst(std::move(url), "wss://", "https://");
  url = replaceFirst(std::move(url), "ws://", "http://");
  return url + "/updates";
}

// Has to match the keys of the manifest's packages exactly; Check and Download both look up with
// it.
std::string Key(std::string_view product) {
  return std::string(product) + "-" + version::kOS + "-" + version::kArch;
}

// Compares numerically from the left, so 1.10.0 is newer than 1.9.0. Equal versions are not newer,
// and two pre-releases of the same numbers rank as equal whatever follows the dash.
bool Newer(std::string_view offered, std::string_view current) {
  VersionParts a = splitVersion(offered);
  VersionParts b = splitVersion(current);
  for (int i = 0; i < 3; ++i) {
    if (a.numbers[i] != b.numbers[i]) return a.numbers[i] > b.numbers[i];
  }
  // A release is newer than a pre-release of the same numbers.
  return !a.preRelease && b.preRelease;
}

// The signature covers the manifest's raw bytes, so they must arrive here exactly as received.
// Parsing comes last, so that decodeManifest sees only text the key has vouched for.
core::Result<Manifest> VerifyManifest(std::string_view manifest, std::string_view signature,
                                      std::string_view publicKey) {
  auto key = core::base64Decode(publicKey);
  // The verify call reads a fixed number of bytes through a bare pointer, so the length has to be
  // right beforehand.
  if (!key || key->size() != kPublicKeyBytes) return core::fail("update: bad public key");
  auto sig = core::base64Decode(trimSpace(signature));
  // Repeated calls are fine: libsodium answers 1 when it is already set up, and only a negative
  // value is a failure.
  if (sodium_init() < 0) return core::fail(kInvalidSignature);
  if (!sig || sig->size() != kSignatureBytes ||
      crypto_sign_verify_detached(sig->data(),
                                  reinterpret_cast<const unsigned char*>(manifest.data()),
                                  manifest.size(), key->data()) != 0) {
    return core::fail(kInvalidSignature);
  }
  return decodeManifest(manifest);
}

// Combines the stored floor with the version in current. An empty path or a missing file gives
// just current, with no publication time taken from storage. A file that exists but cannot be read
// or parsed is an error, because falling back to current would lower the floor unnoticed.
core::Result<Floor> ReadFloor(const std::string& path, std::string_view current) {
  Floor floor{.version = std::string(current)};
  if (path.empty()) return floor;
  struct stat info;
  // lstat does not follow links, so a dangling link is not mistaken for a missing file.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return floor;  // nothing accepted yet beyond the installed version
    return core::fail("update: cannot read the floor: " + core::fsError("stat", path, errno));
  }
  auto text = core::readWholeFile(path);
  if (!text) return core::fail("update: cannot read the floor: " + text.error().message);
  Floor stored;
  auto json = core::parse(*text);
  bool ok = json && json->is_object();
  if (ok) {
    core::JsonReader r(*json);
    r.str("version", stored.version).time("published", stored.published);
    ok = r.ok() && !stored.version.empty();
  }
  if (!ok) return core::fail("update: invalid floor in " + path);
  // The higher version wins: 1.4.0 stored and 1.5.0 current give 1.5.0. The test for empty is
  // needed because an empty version compares as 0.0.0, and a stored 0.0.0 would not be newer than
  // that.
  if (floor.version.empty() || Newer(stored.version, floor.version)) floor.version = stored.version;
  floor.published = stored.published;
  return floor;
}

// Writes the two fields ReadFloor expects; an empty version would be rejected there.
core::Result<> WriteFloor(const std::string& path, const Floor& floor) {
  core::Json j;
  j["version"] = floor.version;
  j["published"] = floor.published.rfc3339();
  return core::writeFileAtomic(path, core::dump(j) + "\n", 0600);
}

// Equality passes both floor tests, so an update that failed can be tried again with the same
// manifest. With a floor of 1.4.0, 1.4.0 is accepted and 1.3.9 is refused.
core::Result<> CheckFloor(const Manifest& manifest, const Floor& floor, core::Timestamp now) {
  if (!floor.version.empty() && Newer(floor.version, manifest.version)) {
    return core::fail("update: version " + manifest.version + " is below " + floor.version +
                      ", which this installation has already accepted \u2013 refusing an older "
                      "update");
  }
  // Separate from the version test: it also catches an earlier manifest that carries the same
  // version.
  if (manifest.published.before(floor.published)) {
    return core::fail("update: manifest published " + manifest.published.rfc3339() +
                      " is older than the one this installation has already accepted (" +
                      floor.published.rfc3339() + ") \u2013 refusing a replayed manifest");
  }
  // Raise would store such a time, and from then on each manifest published before it would be
  // refused.
  if ((now + kMaxPublishedAhead).before(manifest.published)) {
    return core::fail("update: manifest published " + manifest.published.rfc3339() +
                      " lies more than a day ahead of this computer's clock (" +
                      now.rfc3339Seconds() + ") \u2013 refusing it");
  }
  return {};
}

// Version and time rise independently, so neither ever drops. A floor of 1.5.0 from Monday and a
// manifest of 1.4.0 from Tuesday give 1.5.0 and Tuesday.
Floor Raise(const Floor& floor, const Manifest& manifest) {
  Floor raised = floor;
  if (raised.version.empty() || Newer(manifest.version, raised.version)) {
    raised.version = manifest.version;
  }
  if (raised.published.before(manifest.published)) raised.published = manifest.published;
  return raised;
}

core::Result<> RaiseStored(const std::string& path, const Floor& floor, const Manifest& manifest) {
  if (path.empty()) return {};
  const Floor raised = Raise(floor, manifest);
  // Avoids rewriting the file when the manifest adds nothing.
  if (raised.version == floor.version && raised.published == floor.published) return {};
  if (auto written = WriteFloor(path, raised); !written) {
    return core::fail("update: cannot raise the floor: " + written.error().message);
  }
  return {};
}

core::Result<CheckResult> Check(const core::ContextPtr& ctx, std::string_view relay,
                                std::string_view product, std::string_view current,
                                const Floor& floor, core::Timestamp now,
                                std::string_view publicKey) {
  std::string location = BaseURL(relay);
  // get() cuts at the limit without an error; a manifest cut short then fails its signature.
  auto manifest = get(ctx, location + "/manifest.json", kManifestLimit);
  if (!manifest) return std::unexpected(manifest.error());
  auto signature = get(ctx, location + "/manifest.sig", kSignatureLimit);
  if (!signature) return std::unexpected(signature.error());
  auto verified = VerifyManifest(*manifest, *signature, publicKey);
  if (!verified) return std::unexpected(verified.error());
  // A refusal is an error, not "nothing newer": an older manifest is what a hostile relay serves.
  if (auto above = CheckFloor(*verified, floor, now); !above) return std::unexpected(above.error());
  CheckResult result{.manifest = std::move(*verified)};
  // A manifest without a package for this platform never triggers an update.
  result.newer =
      result.manifest.packages.contains(Key(product)) && Newer(result.manifest.version, current);
  return result;
}

// Holds the whole archive in memory and writes it out only after size and hash match, so a refused
// package leaves no temporary file.
core::Result<Archive> Download(const core::ContextPtr& ctx, std::string_view relay,
                               const Manifest& manifest, std::string_view product) {
  auto it = manifest.packages.find(Key(product));
  if (it == manifest.packages.end()) return core::fail("update: no package for this system");
  const Package& package = it->second;
  if (badFileName(package.file)) return core::fail("update: bad file name");
  // One byte more than announced, so that a longer archive shows.
  std::size_t limit = package.size < 0 ? 0 : static_cast<std::size_t>(package.size) + 1;
  auto data = get(ctx, BaseURL(relay) + "/" + package.file, limit);
  if (!data) return std::unexpected(data.error());
  // The sign is tested before the cast, which would turn a negative size into a huge one. For an
  // announced 1000 bytes the limit is 1001, so a longer archive arrives as 1001 bytes and fails
  // here.
  if (package.size < 0 || data->size() != static_cast<std::size_t>(package.size) ||
      sha256Hex(*data) != package.sha256) {
    return core::fail("update: package does not match the signed manifest");
  }
  return writeTempFile(*data);
}

}  // namespace tarnu::update
