// The building blocks against published test vectors: RFC 7748 (X25519), RFC 5869 (HKDF) and
// the XChaCha20-Poly1305 AEAD vector of the IRTF CFRG XChaCha draft, appendix A.3.1.

#include "e2e/primitives.h"

#include <gtest/gtest.h>

#include "e2e_testing.h"

namespace tarnu::e2e {
namespace {

using testing::fromHex;
using testing::hexOf;
using testing::keyFromHex;

// One row of the multiplication table, all in hex. The letters must be lower case: fromHex reads
// them as c - 'a' + 10, and `out` is compared as text with what hexOf returns.
struct ScalarCase {
  const char* scalar;
  const char* u;
  const char* out;
};

TEST(X25519, Rfc7748ScalarMultiplication) {
  const ScalarCase cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The u-coordinate has its top bit set, which X25519 must ignore.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto out = x25519(keyFromHex(c.scalar), keyFromHex(c.u));
    ASSERT_TRUE(out) << c.scalar;
    EXPECT_EQ(hexOf(*out), c.out) << c.scalar;
  }
}

TEST(X25519, Rfc7748Iterated) {
  // The first byte is 9 and the rest are zero: 9 in little-endian order, the u-coordinate of the
  // base point, which here serves as the first scalar too.
  Key k{9};
  Key u{9};
  for (int i = 1; i <= 1000; ++i) {
    auto r = x25519(k, u);
    ASSERT_TRUE(r);
    // The old scalar has to move to u before k takes the result. The other way round, both would
    // hold the new value and the chain would leave the published one.
    u = k;
    k = *r;
    if (i == 1) {
      EXPECT_EQ(hexOf(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  // This is the value after 1000 rounds. Each round takes its input from the ones before, so an
  // error in an early round carries through to here.
  EXPECT_EQ(hexOf(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellman) {
  const Key alice = keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = keyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Key alicePublic = x25519Base(alice);
  const Key bobPublic = x25519Base(bob);
  EXPECT_EQ(hexOf(alicePublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexOf(bobPublic), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must arrive at
  // the same secret.
  EXPECT_EQ(hexOf(*x25519(alice, bobPublic)), shared);
  EXPECT_EQ(hexOf(*x25519(bob, alicePublic)), shared);
}

TEST(X25519, LowOrderPeerKeyIsAnError) {
  // An ordinary private key, the one `alice` has in the test above, so the refusal can only come
  // from the peer key.
  const Key own = keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // u = 0 and u = 1 are points of small order: every scalar maps them to the all-zero secret.
  for (const Key& peer : {Key{}, Key{1}}) {
    auto out = x25519(own, peer);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "e2e: X25519 with a low-order peer key");
  }
}

TEST(Hkdf, Rfc5869TestCase1) {
  const core::Bytes ikm = fromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const core::Bytes salt = fromHex("000102030405060708090a0b0c");
  const core::Bytes info = fromHex("f0f1f2f3f4f5f6f7f8f9");
  // 42 bytes are more than the 32 that one SHA-256 output gives, so the expansion has to run a
  // second time and keep 10 bytes of it.
  auto okm = hkdfSha256(ikm, salt, core::asText(info), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hexOf(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// The vector both tests share. Ciphertext and tag are kept as separate hex strings and joined in
// the tests, since the sealed form carries the tag directly after the ciphertext.
class XChaChaDraftA31 : public ::testing::Test {
 protected:
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const core::Bytes aad = fromHex("50515253c0c1c2c3c4c5c6c7");
  const Key key = keyFromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const core::Bytes nonce = fromHex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const std::string ciphertext =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e";
  const std::string tag = "c0875924c1c7987947deafd8780acf49";

  // Points into the fixture's own `nonce`, so the view is good for as long as the fixture object
  // lives.
  NonceView nonceView() const { return NonceView(nonce.data(), kNonceSize); }
};

TEST_F(XChaChaDraftA31, Encrypts) {
  // The output needs room for the tag too: 114 bytes of plaintext and 16 of tag make 130.
  core::Bytes out(plaintext.size() + kTagSize);
  aeadEncrypt(key, nonceView(), core::asBytes(plaintext), core::asText(aad), out);
  EXPECT_EQ(hexOf(out), ciphertext + tag);
}

TEST_F(XChaChaDraftA31, DecryptsAndRefusesAlteredInput) {
  const core::Bytes sealed = fromHex(ciphertext + tag);
  std::string out(plaintext.size(), '\0');
  // A view of the string's own buffer, so that the decrypted bytes can be compared as text. It has
  // the length of the plaintext, without the tag.
  auto outBytes = std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  ASSERT_TRUE(aeadDecrypt(key, nonceView(), sealed, core::asText(aad), outBytes));
  EXPECT_EQ(out, plaintext);

  core::Bytes altered = sealed;
  // One flipped bit in the fourth ciphertext byte must be enough. The change is made to a copy,
  // because the last check needs `sealed` intact to show that wrong associated data alone causes a
  // refusal.
  altered[3] ^= 1;
  EXPECT_FALSE(aeadDecrypt(key, nonceView(), altered, core::asText(aad), outBytes));
  EXPECT_FALSE(aeadDecrypt(key, nonceView(), sealed, "other", outBytes));
}

}  // namespace
}  // namespace tarnu::e2e
