#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
    if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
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
