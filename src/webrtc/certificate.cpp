#include "webrtc/certificate.h"

#include <glib.h>

#include <optional>
#include <string>

namespace tarnu::webrtc {

namespace {

std::optional<GChecksumType> checksumType(std::string_view algorithm) {
  if (algorithm == "sha-256") return G_CHECKSUM_SHA256;
  if (algorithm == "sha-384") return G_CHECKSUM_SHA384;
  if (algorithm == "sha-512") return G_CHECKSUM_SHA512;
  return std::nullopt;
}

// The DER bytes of the first certificate in the PEM text; empty when there is none.
std::vector<std::uint8_t> firstCertificate(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  auto begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return {};
  begin += kBegin.size();
  auto end = pem.find(kEnd, begin);
  if (end == std::string_view::npos) return {};
  // The decoder skips the line breaks between the Base64 lines.
  const std::string body(pem.substr(begin, end - begin));
  gsize size = 0;
  guchar* der = g_base64_decode(body.c_str(), &size);
  std::vector<std::uint8_t> out(der, der + size);
  g_free(der);
  return out;
}

std::vector<std::uint8_t> digest(GChecksumType type, const std::vector<std::uint8_t>& data) {
  GChecksum* sum = g_checksum_new(type);
  g_checksum_update(sum, data.data(), static_cast<gssize>(data.size()));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(g_checksum_type_get_length(type)));
  gsize size = out.size();
  g_checksum_get_digest(sum, out.data(), &size);
  g_checksum_free(sum);
  out.resize(size);
  return out;
}

}  // namespace

std::vector<Fingerprint> strongFingerprints(std::vector<Fingerprint> offered) {
  std::erase_if(offered, [](const Fingerprint& fp) { return !checksumType(fp.algorithm); });
  return offered;
}

bool certificateMatches(std::string_view pem, const std::vector<Fingerprint>& expected) {
  const auto der = firstCertificate(pem);
  if (der.empty()) return false;
  for (const auto& fp : expected) {
    auto type = checksumType(fp.algorithm);
    if (type && digest(*type, der) == fp.digest) return true;
  }
  return false;
}

}  // namespace tarnu::webrtc
