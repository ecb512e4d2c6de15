#pragma once

// Helpers shared by the e2e tests: hex input, access to the exported form of a session, and
// sealing with chosen nonces or chosen plaintexts.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/json.h"
#include "e2e/e2e.h"

namespace tarnu::e2e {

struct SessionTestAccess {
  static core::Result<Sealed> seal(Session& session, std::string_view tool, const core::Json& value,
                                   std::uint64_t re, std::string_view to,
                                   const core::Bytes& nonce) {
    return session.seal(tool, value, re, to, NonceView(nonce.data(), kNonceSize));
  }
};

namespace testing {

inline core::Bytes fromHex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  core::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }
  return out;
}

inline Key keyFromHex(std::string_view hex) { return *toKey(fromHex(hex)); }

inline std::string hexOf(std::span<const std::uint8_t> bytes) { return core::toHex(bytes); }

// The exported form of a session as JSON.
inline core::Json exported(const Session& session) {
  return *core::parse(core::asText(*core::base64Decode(session.Export())));
}

inline core::Result<std::shared_ptr<Session>> importJson(const core::Json& json) {
  return Session::Import(core::base64Encode(core::dump(json)));
}

inline Key keyOf(const Session& session, const char* field) {
  return *toKey(*core::base64Decode(exported(session)[field].get<std::string>()));
}

// The same session under another sender id, for reproducing envelopes of a known sender.
inline std::shared_ptr<Session> withSender(const Session& session, std::string sender) {
  core::Json json = exported(session);
  json["sender"] = std::move(sender);
  return *importJson(json);
}

// A sealed text around any plaintext, authentic for the session that opens with `key`.
inline std::string sealRaw(const Key& key, std::string_view aad, std::string_view plaintext) {
  const core::Bytes nonce = core::randomBytes(kNonceSize);
  core::Bytes out(kNonceSize + plaintext.size() + kTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  aeadEncrypt(key, NonceView(nonce.data(), kNonceSize), core::asBytes(plaintext), aad,
              std::span(out).subspan(kNonceSize));
  return core::base64Encode(out);
}

// The plaintext inside a sealed text, opened with `key`.
inline std::string openRaw(const Key& key, std::string_view aad, std::string_view sealed) {
  const core::Bytes bytes = *core::base64Decode(sealed);
  std::string plain(bytes.size() - kNonceSize - kTagSize, '\0');
  const auto data = std::span<const std::uint8_t>(bytes);
  EXPECT_TRUE(aeadDecrypt(key, data.first<kNonceSize>(), data.subspan(kNonceSize), aad,
                          std::span(reinterpret_cast<std::uint8_t*>(plain.data()), plain.size())));
  return plain;
}

}  // namespace testing
}  // namespace tarnu::e2e
