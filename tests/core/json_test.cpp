#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "support/scoped.h"

namespace tarnu::core {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

class JsonTime : public ::testing::Test {
 protected:
  void zone(const char* tz) { tz_.set(tz); }
  testing::ScopedEnv tz_{"TZ"};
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
  // Beyond what the clock can count: held at the far end, never wrapped into the past.
  auto far = Timestamp::parse("9999-12-31T23:59:59Z");
  ASSERT_TRUE(far);
  EXPECT_TRUE(t.before(*far));
  auto early = Timestamp::parse("1000-01-01T00:00:00Z");
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->before(t));
  EXPECT_FALSE(early->isZero());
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

  // The same text appended to what is there, and its length known beforehand.
  std::string out = "prefix ";
  appendDump(out, nested);
  EXPECT_EQ(out, "prefix " + nlohmannDump(nested));
  for (const std::string& text : texts) EXPECT_EQ(dumpSize(text), nlohmannDump(text).size());
  EXPECT_EQ(dumpSize(nested), nlohmannDump(nested).size());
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

// Long runs are checked in blocks: a byte that needs care must be found at every offset.
TEST(Json, EveryOffsetOfLongTextsIsChecked) {
  const std::string specials[] = {"\"", "\\", "\x01", "\x1f", "\x7f", "\xc3\xa4", "\xff"};
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at < 70; ++at) {
      std::string text(70, 'x');
      text.replace(at, 1, special);
      ASSERT_EQ(dump(Json(text)), nlohmannDump(text)) << at;
      const std::string quoted = nlohmannDump(text);
      for (const std::string& object : {"{\"a\":" + quoted + "}", "{\"a\":\"" + text + "\"}"}) {
        ASSERT_EQ(rawMembers(object).has_value(), parse(object).has_value()) << object;
      }
    }
  }
}

// rawMembers must accept exactly what parse() accepts as an object, with the same values.
void expectSameAsParse(const std::string& text) {
  auto parsed = parse(text);
  auto members = rawMembers(text);
  ASSERT_EQ(members.has_value(), parsed && parsed->is_object()) << text;
  if (!members) return;
  Json rebuilt = Json::object();
  for (const auto& [key, raw] : *members) {
    auto value = parse(raw);
    ASSERT_TRUE(value) << text;
    rebuilt[key] = std::move(*value);
  }
  EXPECT_EQ(rebuilt, *parsed) << text;
}

TEST(Json, RawMembersAcceptExactlyWhatParseAccepts) {
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string texts[] = {
      // Accepted.
      "{}",
      " \t\r\n{ } \n",
      "\xef\xbb\xbf{}",
      "\xef\xbb\xbf {\"a\":1}\n",
      R"({"a" : [ 1 , 2 ] , "b" : { "c" : [ ] } , "d" : { } })",
      R"({"\u0073":"x","s\"":1,"":0})",
      R"({"a":1,"b":2,"a":3})",
      R"({"a":"\ud83d\ude00 \u00e4 \u0000 \"\\\/\b\f\n\r\t"})",
      R"({"a":"\uDBFF\uDFFF"})",
      "{\"a\":\"\x7f gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\"}",
      R"({"a":true,"b":false,"c":null})",
      R"({"a":-0,"b":0,"c":-12,"d":18446744073709551615})",
      R"({"a":18446744073709551616,"b":-9223372036854775809,"c":123456789012345678901234567890})",
      R"({"a":1.5,"b":1.5E+3,"c":2e-3,"d":1e-400,"e":-0.0,"f":1E308})",
      "{\"a\":" + deep + "}",
      "{\"a\":1} \0 ignored"s,  // nlohmann stops reading at a NUL byte
      // Refused.
      "",
      " ",
      "[]",
      "1",
      "\"s\"",
      "null",
      "{",
      "}",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{,}",
      "{1:1}",
      "{\"a\" 1}",
      "{\"a\":1}x",
      "{\"a\":1}{}",
      "{\"a\":1}]",
      " \xef\xbb\xbf{}",
      "\xef\xbb{}",
      "\xef{}",
      "/*c*/{}",
      "{'a':1}",
      R"({"a":01})",
      R"({"a":-01})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":+1})",
      R"({"a":-})",
      R"({"a":1e})",
      R"({"a":1e+})",
      R"({"a":1e400})",
      R"({"a":-1e400})",
      "{\"a\":1" + std::string(400, '0') + "}",
      R"({"a":NaN})",
      R"({"a":Infinity})",
      R"({"a":tru})",
      R"({"a":nulls})",
      R"({"a":True})",
      R"({"a":"\x"})",
      R"({"a":"\u12"})",
      R"({"a":"\u12g4"})",
      R"({"a":"\ud800"})",
      R"({"a":"\ud800\u0041"})",
      R"({"a":"\ud800x"})",
      R"({"a":"\udc00"})",
      R"({"a":"\")",
      "{\"a\":\"\t\"}",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\xc3\"}",
      "{\"a\":\"\xc3x\"}",
      "{\"a\":\"\xed\xa0\x80\"}",
      "{\"a\":\"\xc0\xaf\"}",
      "{\"\xff\":1}",
      R"({"a":"open})",
      R"({"a":[1,]})",
      R"({"a":[1 2]})",
      R"({"a":[,1]})",
      R"({"a":{"b"}})",
      R"({"a":{"b":1,}})",
      R"({"a":{"b":1]})",
      R"({"a":[}})",
      R"({"a":]})",
      "{\"a\":" + deep.substr(1) + "}",
      "\0{}"s,
      "{\0}"s,
      "{\"a\":1\0}"s,
      "{\"a\":\"\0\"}"s,
  };
  for (const std::string& text : texts) expectSameAsParse(text);
  EXPECT_EQ(rawMembers(R"( { "s" : "x" , "b" : { "k" : [1, 2] } } )")->at(1).second,
            R"({ "k" : [1, 2] })");
}

TEST(Json, RawMembersAgreeWithParseOnAlteredTexts) {
  const std::string seeds[] = {
      R"({"s":"0011223344556677","n":12,"re":3,"b":{"output":"x\"y","error":null}})",
      R"({"a":[1,-2.5e3,true,false,null,{"k":"\u00e4\ud83d\ude00"}],"b":"gr\u00fc\\n"})",
      "{\"t\":\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\",\"u\":[[],{}],\"v\":0.5}",
  };
  const std::string alphabet =
      "{}[]:,\"\\/ \t\nutrfnlabe0123456789-+.Ee\x01\x7f\x80\xc3\xa4\xed\xf0\0"s;
  std::mt19937 random(7);
  for (int round = 0; round < 30000; ++round) {
    std::string text = seeds[random() % std::size(seeds)];
    for (int edits = 1 + random() % 3; edits > 0; --edits) {
      const std::size_t at = random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text.insert(at, 1, c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
      }
    }
    expectSameAsParse(text);
    if (::testing::Test::HasFatalFailure()) return;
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

TEST(Json, StringMembersLeaveOutOnlyTheMembersOfOtherTypes) {
  StringMap m;
  auto mixed = *parse(R"({"m":{"a":"1","b":2,"c":null,"d":{"x":"y"},"e":["f"],"g":true,"h":""}})");
  EXPECT_TRUE(JsonReader(mixed).stringMembers("m", m).ok());
  EXPECT_EQ(m, (StringMap{{"a", "1"}, {"h", ""}}));
  StringMap kept = {{"k", "v"}};
  EXPECT_TRUE(JsonReader(*parse(R"({"other":1})")).stringMembers("m", kept).ok());
  EXPECT_EQ(kept, (StringMap{{"k", "v"}}));  // absent: unchanged
  EXPECT_FALSE(JsonReader(*parse(R"({"m":"text"})")).stringMembers("m", m).ok());
}

}  // namespace
}  // namespace tarnu::core
