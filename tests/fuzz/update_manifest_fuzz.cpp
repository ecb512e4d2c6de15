// The update manifest and its signature. The harness signs each input with a fixed key, so every
// manifest gets past the signature to the decoding, which must agree with a full parse read
// field by field; a signature with one bit changed is refused, and the input taken as the
// signature of another manifest verifies only when it holds that manifest's real signature.
#include <sodium.h>

#include <array>

#include "core/encoding.h"
#include "core/json.h"
#include "fuzz/fuzz_check.h"
#include "update/update.h"

namespace {

using namespace tarnu;
using core::Json;

struct Signer {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secretKey{};

  Signer() {
    FUZZ_CHECK(sodium_init() >= 0);
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(9);
    crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), seed.data());
  }
  core::Bytes sign(std::string_view text) const {
    core::Bytes sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), secretKey.data());
    return sig;
  }
  std::string key() const { return core::base64Encode(publicKey); }
};

const Signer& signer() {
  static const Signer s;
  return s;
}

bool stringOrAbsent(const Json& obj, const char* key) {
  return !obj.contains(key) || obj[key].is_null() || obj[key].is_string();
}
std::string stringOf(const Json& obj, const char* key) {
  return obj.contains(key) && obj[key].is_string() ? obj[key].get<std::string>() : "";
}

// The manifest read straight from the tree; nothing when it is not one.
std::optional<update::Manifest> reference(std::string_view text) {
  auto tree = core::parse(text);
  if (!tree) return std::nullopt;
  update::Manifest m;
  if (tree->is_null()) return m;
  if (!tree->is_object()) return std::nullopt;
  const Json& j = *tree;
  if (!stringOrAbsent(j, "version") || !stringOrAbsent(j, "published") ||
      !stringOrAbsent(j, "notes")) {
    return std::nullopt;
  }
  m.version = stringOf(j, "version");
  m.notes = stringOf(j, "notes");
  if (auto published = stringOf(j, "published");
      j.contains("published") && j["published"].is_string()) {
    auto at = core::Timestamp::parse(published);
    if (!at) return std::nullopt;
    m.published = *at;
  }
  if (!j.contains("packages") || j["packages"].is_null()) return m;
  if (!j["packages"].is_object()) return std::nullopt;
  for (const auto& [key, value] : j["packages"].items()) {
    update::Package p;
    if (!value.is_null()) {
      if (!value.is_object() || !stringOrAbsent(value, "file") ||
          !stringOrAbsent(value, "sha256")) {
        return std::nullopt;
      }
      p.file = stringOf(value, "file");
      p.sha256 = stringOf(value, "sha256");
      if (value.contains("size") && !value["size"].is_null()) {
        const Json& size = value["size"];
        if (!size.is_number_integer()) return std::nullopt;
        if (size.is_number_unsigned() && size.get<std::uint64_t>() > INT64_MAX) return std::nullopt;
        p.size = size.get<std::int64_t>();
      }
    }
    m.packages[key] = p;
  }
  return m;
}

bool samePackages(const update::Manifest& a, const update::Manifest& b) {
  if (a.packages.size() != b.packages.size()) return false;
  for (const auto& [key, p] : a.packages) {
    auto it = b.packages.find(key);
    if (it == b.packages.end() || it->second.file != p.file || it->second.sha256 != p.sha256 ||
        it->second.size != p.size) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzText(data, size);
  const std::string key = signer().key();
  core::Bytes sig = signer().sign(text);

  auto verified = update::VerifyManifest(text, " " + core::base64Encode(sig) + "\n", key);
  auto expected = reference(text);
  FUZZ_CHECK(verified.has_value() == expected.has_value());
  if (verified) {
    FUZZ_CHECK(verified->version == expected->version);
    FUZZ_CHECK(verified->notes == expected->notes);
    FUZZ_CHECK(verified->published == expected->published);
    FUZZ_CHECK(samePackages(*verified, *expected));
    // Version order never says both ways.
    const std::string_view current = "0.5.7";
    FUZZ_CHECK(
        !(update::Newer(verified->version, current) && update::Newer(current, verified->version)));
    FUZZ_CHECK(!update::Newer(verified->version, verified->version));
  }

  sig[size % sig.size()] ^= static_cast<unsigned char>(1u << (size % 8));
  FUZZ_CHECK(!update::VerifyManifest(text, core::base64Encode(sig), key));

  constexpr std::string_view kOther = R"({"version":"9.9.9"})";
  const std::string real = core::base64Encode(signer().sign(kOther));
  if (update::VerifyManifest(kOther, text, key)) {
    FUZZ_CHECK(text.find(real) != std::string_view::npos);
  }
  return 0;
}
