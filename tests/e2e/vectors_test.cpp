// Reproduces the key agreement and the sealed envelopes of tests/data/e2e.json, which were
// computed by an independent implementation: a request, a reply, and a reply addressed to the
// request's sender.

#include <gtest/gtest.h>

#include "core/files.h"
#include "e2e/e2e.h"
#include "e2e_testing.h"

namespace tarnu::e2e {
namespace {

using testing::fromHex;
using testing::hexOf;
using testing::keyFromHex;
using testing::keyOf;

class Vectors : public ::testing::Test {
 protected:
  void SetUp() override {
    auto text = core::readWholeFile(TARNU_TEST_DATA "/e2e.json");
    ASSERT_TRUE(text) << text.error().message;
    v = *core::parse(*text);
  }
  std::string str(const char* key) const { return v[key].get<std::string>(); }
  KeyPair console() const { return KeyPair::fromPrivate(keyFromHex(str("console_private_hex"))); }
  KeyPair agent() const { return KeyPair::fromPrivate(keyFromHex(str("agent_private_hex"))); }
  // Both roles as each side calls Derive: the salt is the console's key, then the agent's.
  std::shared_ptr<Session> consoleSession() const {
    return *Derive(console(), str("agent_public_b64"), str("console_public_b64"),
                   str("agent_public_b64"), str("code"), true);
  }
  std::shared_ptr<Session> agentSession() const {
    return *Derive(agent(), str("console_public_b64"), str("console_public_b64"), agent().Public(),
                   str("code"), false);
  }

  core::Json v;
};

TEST_F(Vectors, PublicKeysAndSharedSecret) {
  EXPECT_EQ(console().Public(), str("console_public_b64"));
  EXPECT_EQ(agent().Public(), str("agent_public_b64"));
  const Key consolePrivate = keyFromHex(str("console_private_hex"));
  const Key agentPrivate = keyFromHex(str("agent_private_hex"));
  EXPECT_EQ(hexOf(*x25519(consolePrivate, x25519Base(agentPrivate))), str("shared_secret_hex"));
  EXPECT_EQ(hexOf(*x25519(agentPrivate, x25519Base(consolePrivate))), str("shared_secret_hex"));
}

TEST_F(Vectors, KeyAndSasMaterial) {
  const core::Bytes secret = fromHex(str("shared_secret_hex"));
  core::Bytes salt = *core::base64Decode(str("console_public_b64"));
  const core::Bytes agentKey = *core::base64Decode(str("agent_public_b64"));
  salt.insert(salt.end(), agentKey.begin(), agentKey.end());
  EXPECT_EQ(hexOf(*hkdfSha256(secret, salt, "tarnu-e2e-v1 keys " + str("code"), 64)),
            str("key_material_hex"));
  EXPECT_EQ(hexOf(*hkdfSha256(secret, salt, "tarnu-e2e-v1 sas " + str("code"), 4)),
            str("sas_material_hex"));
}

TEST_F(Vectors, DeriveReproducesBothRoles) {
  auto c = consoleSession();
  auto a = agentSession();
  EXPECT_EQ(c->SAS(), str("sas"));
  EXPECT_EQ(a->SAS(), str("sas"));
  EXPECT_EQ(c->Code(), str("code"));
  EXPECT_EQ(core::base64Encode(keyOf(*c, "send")), str("console_send_b64"));
  EXPECT_EQ(core::base64Encode(keyOf(*c, "recv")), str("console_recv_b64"));
  EXPECT_EQ(core::base64Encode(keyOf(*a, "send")), str("agent_send_b64"));
  EXPECT_EQ(core::base64Encode(keyOf(*a, "recv")), str("agent_recv_b64"));
}

struct Direction {
  const char* name;
  bool fromConsole;
};

TEST_F(Vectors, SealAndOpenReproduceRequestAndReplies) {
  const std::string asker = core::parse(v["request"]["envelope"].get<std::string>())->at("s");
  for (const Direction d :
       {Direction{"request", true}, Direction{"reply", false}, Direction{"reply_to", false}}) {
    SCOPED_TRACE(d.name);
    const core::Json& m = v[d.name];
    const std::string tool = m["tool"].get<std::string>();
    const std::string envelopeText = m["envelope"].get<std::string>();
    const core::Json envelope = *core::parse(envelopeText);
    const std::string sender = envelope["s"].get<std::string>();
    const std::uint64_t re = envelope.value("re", std::uint64_t{0});
    const std::string to = envelope.value("to", std::string());

    auto sealer = testing::withSender(d.fromConsole ? *consoleSession() : *agentSession(), sender);
    // Replies go back to the lane that sent the request.
    auto opener = d.fromConsole ? agentSession() : testing::withSender(*consoleSession(), asker);

    auto sealed = SessionTestAccess::seal(*sealer, tool, envelope["b"], re, to,
                                          fromHex(m["nonce_hex"].get<std::string>()));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->n, 1u);
    EXPECT_EQ(sealed->text, m["sealed"].get<std::string>());

    const std::string vectorSealed = m["sealed"].get<std::string>();
    EXPECT_EQ(testing::openRaw(keyOf(*opener, "recv"), m["associated_data"].get<std::string>(),
                               vectorSealed),
              envelopeText);
    auto opened = opener->Open(tool, vectorSealed, true);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->sender, sender);
    EXPECT_EQ(opened->n, 1u);
    EXPECT_EQ(opened->re, re);
    EXPECT_EQ(opened->payload, core::dump(envelope["b"]));

    // Another lane of the same console takes only the replies that name no lane.
    if (!d.fromConsole) {
      auto otherLane = consoleSession()->Fork()->Open(tool, vectorSealed, true);
      EXPECT_EQ(otherLane.has_value(), to.empty());
    }
  }
}

}  // namespace
}  // namespace tarnu::e2e
