#include "core/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "core/error.h"
#include "support/base64_reference.h"

namespace tarnu::core {
namespace {

TEST(Encoding, Base64RoundTripAndStrictDecode) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> bytes;  // nullopt: refused
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"one byte", "Zg==", "f"},
      {"two bytes", "Zm8=", "fo"},
      {"three bytes", "Zm9v", "foo"},
      {"six bytes", "Zm9vYmFy", "foobar"},
      {"seven bytes", "Zm9vYmFyYg==", "foobarb"},
      {"zero bytes inside", "AAA=", std::string(2, '\0')},
      {"all of + and /", "+/+/", "\xfb\xff\xbf"},
      {"padding missing", "Zm8", std::nullopt},
      {"one character", "Z", std::nullopt},
      {"single padding where two belong", "Zg=", std::nullopt},
      {"padding only", "====", std::nullopt},
      {"three padding characters", "Z===", std::nullopt},
      {"padding inside the text", "Zg==Zm9v", std::nullopt},
      {"padding before a character", "Zg=v", std::nullopt},
      {"padding after a whole group", "Zm9v====", std::nullopt},
      {"unused bits set before two paddings", "Zh==", std::nullopt},
      {"unused bits set before one padding", "Zm9=", std::nullopt},
      {"trailing garbage", "Zm8=x", std::nullopt},
      {"URL alphabet _", "Z_8=", std::nullopt},
      {"URL alphabet -", "Zm-v", std::nullopt},
      {"line feed", "Zm9v\nYmFy", std::nullopt},
      {"trailing line feed", "Zm9v\n", std::nullopt},
      {"blank", "Zm9 ", std::nullopt},
      {"NUL", std::string("Zm9\0", 4), std::nullopt},
      {"non-ASCII byte", "\xc3\xa4m9v", std::nullopt},
      {"stray character in a later group", "Zm9vYm*y", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = base64Decode(c.text);
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.what;
    EXPECT_EQ(base64Decode<std::string>(c.text), c.bytes) << c.what;
    if (!c.bytes) continue;
    EXPECT_EQ(asText(*decoded), *c.bytes) << c.what;
    EXPECT_EQ(base64Encode(*c.bytes), c.text) << c.what;
  }
}

// The RFC 4648 reading, one character at a time: Base64 characters, then exactly the padding
// that the leftover bits call for, with those bits zero, and nothing after.
TEST(Encoding, Base64DecodeAgreesWithCharacterwiseReadingOnEveryShortText) {
  // A zero value, a one (unused bits set when last), the top value and padding.
  constexpr std::string_view kSymbols = "AB/=";
  for (std::size_t length = 0; length <= 8; ++length) {
    std::size_t count = 1;
    for (std::size_t k = 0; k < length; ++k) count *= kSymbols.size();
    for (std::size_t index = 0; index < count; ++index) {
      std::string text;
      for (std::size_t k = 0, rest = index; k < length; ++k, rest /= kSymbols.size()) {
        text += kSymbols[rest % kSymbols.size()];
      }
      auto decoded = base64Decode(text);
      ASSERT_EQ(decoded, testing::referenceBase64Decode(text)) << text;
      if (decoded) {
        ASSERT_EQ(base64Encode(*decoded), text) << text;
      }
    }
  }
}

// Long texts are decoded 32 characters at a time, the rest (and always the last group) one group
// at a time: every byte value at every place of texts around those sizes must be judged as the
// character-wise reading judges it.
TEST(Encoding, Base64DecodeJudgesEveryByteAtEveryPlaceOfLongTexts) {
  const std::size_t textLengths[] = {32, 36, 40, 64, 68, 72, 96, 100, 104};
  for (const std::size_t length : textLengths) {
    Bytes data(length / 4 * 3);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string text = base64Encode(data);
    ASSERT_EQ(text.size(), length);
    for (std::size_t place = 0; place < length; ++place) {
      for (int value = 0; value < 256; ++value) {
        std::string changed = text;
        changed[place] = static_cast<char>(value);
        ASSERT_EQ(base64Decode(changed), testing::referenceBase64Decode(changed))
            << "length " << length << ", place " << place << ", byte " << value;
      }
    }
  }
}

TEST(Encoding, Base64RoundTripsEveryByteAndLength) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::size_t length = 0; length <= all.size(); ++length) {
    const std::span<const std::uint8_t> data(all.data() + all.size() - length, length);
    const std::string text = base64Encode(data);
    ASSERT_EQ(text.size(), (length + 2) / 3 * 4);
    auto back = base64Decode(text);
    ASSERT_TRUE(back) << length;
    ASSERT_TRUE(std::equal(back->begin(), back->end(), data.begin(), data.end())) << length;
  }
}

TEST(Encoding, Base64InPlaceWritesTheSameTextIntoTheSameBuffer) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(255 - i);
  for (std::size_t length = 0; length <= all.size(); ++length) {
    std::string data = all.substr(0, length);
    data.reserve((length + 2) / 3 * 4);
    const char* buffer = data.data();
    base64EncodeInPlace(data);
    ASSERT_EQ(data, base64Encode(std::string_view(all).substr(0, length))) << length;
    ASSERT_EQ(data.data(), buffer) << length;
  }
  // Without room it grows like any string.
  std::string unreserved = all.substr(0, 100);
  unreserved.shrink_to_fit();
  base64EncodeInPlace(unreserved);
  EXPECT_EQ(unreserved, base64Encode(std::string_view(all).substr(0, 100)));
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
      {"a\xc3\xa4", 2, "a"},  // cut inside "ä"
      {std::string(3999, 'x') + "\xc3\xa4", 4000, std::string(3999, 'x')},
      {"\xff\xfe", 5, "\xff\xfe"},  // within the limit: untouched
      {"\xff"
       "abc",
       2, ""},  // invalid from the start
  };
  for (const auto& c : cases) EXPECT_EQ(cutAtCharBoundary(c.text, c.limit), c.want) << c.text;
  std::string umlauts;
  for (int i = 0; i < 5000; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(cutAtCharBoundary(umlauts, 4000).size(), 4000u);
}

TEST(Encoding, ValidUtf8RejectsOverlongAndSurrogates) {
  EXPECT_TRUE(
      validUtf8("gr\xc3\xbc\xc3\x9f"
                "e \xf0\x9f\x98\x80"));
  EXPECT_FALSE(validUtf8("\xc0\xaf"));
  EXPECT_FALSE(validUtf8("\xed\xa0\x80"));
  EXPECT_FALSE(validUtf8("\xe2\x82"));
}

TEST(Quote, EscapesInvalidUtf8AndUnprintableCharactersLikePercentQ) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  for (const auto& c : {
           Case{"abc", R"("abc")"},
           Case{"grüße 日本 😀 \xef\xbf\xbd", "\"grüße 日本 😀 \xef\xbf\xbd\""},  // kept as is
           Case{"a\"b\\c", R"("a\"b\\c")"},
           Case{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
           Case{std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
           // Bytes that are no UTF-8, one escape each.
           Case{"\xff", R"("\xff")"},
           Case{"ab\xc3", R"("ab\xc3")"},
           Case{"\xe2\x82x", R"("\xe2\x82x")"},
           Case{"\xc0\xaf", R"("\xc0\xaf")"},          // overlong '/'
           Case{"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
           // Valid but unprintable characters.
           Case{"\xc2\x85", R"("\u0085")"},
           Case{"\xc2\xa0", R"("\u00a0")"},
           Case{"\xc2\xad", R"("\u00ad")"},
           Case{"x\xe2\x80\xaey", R"("x\u202ey")"},  // right-to-left override
           Case{"\xe2\x80\x8b", R"("\u200b")"},
           Case{"\xe2\x80\xa8", R"("\u2028")"},
           Case{"\xef\xbb\xbf", R"("\ufeff")"},
           Case{"\xef\xbf\xbe", R"("\ufffe")"},
           Case{"\xee\x80\x80", R"("\ue000")"},
           Case{"\xf3\xa0\x81\x81", R"("\U000e0041")"},  // a tag character
           Case{"\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},
       }) {
    EXPECT_EQ(quote(c.text), c.quoted) << c.quoted;
  }
}

}  // namespace
}  // namespace tarnu::core
