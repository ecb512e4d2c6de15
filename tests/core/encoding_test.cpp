#include "core/encoding.h"

#include <gtest/gtest.h>

namespace tarnu::core {
namespace {

TEST(Encoding, Base64RoundTripAndStrictDecode) {
  EXPECT_EQ(base64Encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64Encode(std::string_view("fo")), "Zm8=");
  auto decoded = base64Decode("Zm8=");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(asText(*decoded), "fo");
  EXPECT_FALSE(base64Decode("Zm8"));     // padding missing
  EXPECT_FALSE(base64Decode("Zm8=x"));   // trailing garbage
  EXPECT_FALSE(base64Decode("Z_8="));    // URL alphabet
  EXPECT_TRUE(base64Decode("")->empty());
}

TEST(Encoding, RandomHexIsLowerCaseOfRequestedLength) {
  std::string hex = randomHex(32);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(hex, randomHex(32));
}

TEST(Encoding, CutAtCharBoundary) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"a\xc3\xa4", 2, "a"},                       // cut inside "ä"
      {std::string(3999, 'x') + "\xc3\xa4", 4000, std::string(3999, 'x')},
      {"\xff\xfe", 5, "\xff\xfe"},                 // within the limit: untouched
      {"\xff" "abc", 2, ""},                       // invalid from the start
  };
  for (const auto& c : cases) EXPECT_EQ(cutAtCharBoundary(c.text, c.limit), c.want) << c.text;
  std::string umlauts;
  for (int i = 0; i < 5000; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(cutAtCharBoundary(umlauts, 4000).size(), 4000u);
}

TEST(Encoding, ValidUtf8RejectsOverlongAndSurrogates) {
  EXPECT_TRUE(validUtf8("gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80"));
  EXPECT_FALSE(validUtf8("\xc0\xaf"));
  EXPECT_FALSE(validUtf8("\xed\xa0\x80"));
  EXPECT_FALSE(validUtf8("\xe2\x82"));
}

}  // namespace
}  // namespace tarnu::core
