#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace tarnu::core {
namespace {

using namespace std::chrono_literals;

class JsonTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  void zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(JsonTime, Rfc3339FormsAndOffsets) {
  Timestamp t(Timestamp::Clock::time_point(1700000000s + 120ms));
  zone("UTC");
  EXPECT_EQ(t.rfc3339(), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(t.rfc3339Seconds(), "2023-11-14T22:13:20Z");
  zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(t.rfc3339(), "2023-11-14T23:13:20.12+01:00");
  EXPECT_EQ(Timestamp(Timestamp::Clock::time_point(1700000000s)).rfc3339(),
            "2023-11-14T23:13:20+01:00");
  EXPECT_EQ(Timestamp().rfc3339(), "0001-01-01T00:00:00Z");
}

TEST_F(JsonTime, ParseRoundTripsAndKnowsZeroTime) {
  zone("America/New_York");
  Timestamp t(Timestamp::Clock::time_point(1700000000s + 123456789ns));
  auto back = Timestamp::parse(t.rfc3339());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_TRUE(Timestamp::parse("0001-01-01T00:00:00Z")->isZero());
  EXPECT_FALSE(Timestamp::parse("2023-11-14 22:13:20Z"));
  EXPECT_FALSE(Timestamp::parse("2023-11-14T22:13:20"));
  EXPECT_TRUE(Timestamp().before(t));
  EXPECT_FALSE(t.before(Timestamp()));
}

TEST(Json, DumpReplacesInvalidUtf8AndKeepsOrder) {
  Json obj;
  obj["zeta"] = std::string("a\xff");
  obj["alpha"] = 1;
  EXPECT_EQ(dump(obj), "{\"zeta\":\"a\xef\xbf\xbd\",\"alpha\":1}");
}

// What nlohmann itself writes; dump() must produce the same bytes for every value.
std::string nlohmannDump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(Json, CompactDumpMatchesNlohmannByteForByte) {
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls += c;
  const std::string longPlain(1000, 'x');
  const std::string texts[] = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      controls,
      "\x7f delete stays raw",
      "gr\xc3\xbc\xc3\x9f"
      "e \xe2\x82\xac \xf0\x9f\x98\x80",  // valid two, three and four bytes
      "lone continuation \x80 and \xbf",
      "invalid starts \xc0\xaf \xc1 \xf5\x80 \xf8 \xff\xfe",
      "cut short \xe2\x82",
      "cut before ASCII \xe2\x82"
      "a \xf0\x9f\x98"
      "b \xc3"
      "\"",
      "cut before another start \xe2\x82\xc3\xa4",
      "surrogate \xed\xa0\x80 and beyond \xf4\x90\x80\x80",
      "overlong three \xe0\x80\xaf and four \xf0\x80\x80\xaf",
      "valid then invalid \xc3\xa4\xff\xc3\xb6",
      longPlain + "\"" + longPlain,        // escape after a long plain run
      longPlain + "\xc3\xa4" + longPlain,  // character after a long plain run
      longPlain + "\xe2\x82",              // cut short after a long plain run
      std::string("nul \0 inside", 12),
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(dump(Json(text)), nlohmannDump(text)) << text;
    // Keys are strings too.
    Json keyed = Json::object();
    keyed[text] = text;
    EXPECT_EQ(dump(keyed), nlohmannDump(keyed)) << text;
  }

  Json nested = {{"a", Json::array({1, -2, 3.5, 1e300, nullptr, true, false, Json::object(),
                                    Json::array(), "x\xff"})},
                 {"b", {{"c", {{"d", Json::array({Json::array({"\t"})})}}}}},
                 {"e", 18446744073709551615u},
                 {"f", -9223372036854775807 - 1},
                 {"g", 0.1},
                 {"h", Json::binary({1, 2, 3})}};
  EXPECT_EQ(dump(nested), nlohmannDump(nested));
  EXPECT_EQ(dump(Json()), "null");
}

TEST(Json, CompactDumpMatchesNlohmannOnEveryTwoByteTextAndRandomOnes) {
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const std::string text = {static_cast<char>(first), static_cast<char>(second)};
      ASSERT_EQ(dump(Json(text)), nlohmannDump(text)) << first << " " << second;
    }
  }
  // Bytes that start, continue, end or break characters, mixed with ones that need escapes.
  const std::string alphabet =
      "a\"\\\x01\x1f\x7f\x80\x8f\x90\x9f\xa0\xbf\xc2\xc3\xdf\xe0\xe2\xed"
      "\xef\xf0\xf4\xf5\xff";
  std::mt19937 random(20240611);
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 40, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    ASSERT_EQ(dump(Json(text)), nlohmannDump(text)) << text;
  }
}

TEST(Json, OmitWhenEmptyHelpers) {
  Json obj = Json::object();
  putNonEmpty(obj, "s", "");
  putTrue(obj, "b", false);
  putNonZero(obj, "i", std::int64_t{0});
  putNonEmpty(obj, "m", StringMap{});
  EXPECT_EQ(dump(obj), "{}");
  std::vector<int> none;
  EXPECT_EQ(dump(listOrNull(none, [](int v) { return v; })), "null");
}

TEST(Json, ReaderIgnoresUnknownAndRejectsWrongTypes) {
  std::string s = "keep";
  bool b = false;
  StringMap m;
  auto good = *parse(R"({"s":null,"b":true,"m":{"k":"v"},"extra":[1]})");
  EXPECT_TRUE(JsonReader(good).str("s", s).boolean("b", b).stringMap("m", m).ok());
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(b);
  EXPECT_EQ(m.at("k"), "v");
  EXPECT_FALSE(JsonReader(*parse(R"({"s":5})")).str("s", s).ok());
  EXPECT_FALSE(JsonReader(*parse(R"({"m":{"k":1}})")).stringMap("m", m).ok());
  EXPECT_FALSE(JsonReader(*parse("[1]")).ok());
  EXPECT_FALSE(parse("{broken"));
}

}  // namespace
}  // namespace tarnu::core
