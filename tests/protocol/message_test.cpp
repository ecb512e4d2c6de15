#include "protocol/message.h"

#include <gtest/gtest.h>

namespace tarnu::protocol {
namespace {

TEST(Message, KeysInDeclarationOrderAndEmptyFieldsLeftOut) {
  Message full;
  full.type = "t";
  full.id = "i";
  full.code = "c";
  full.hello = Hello{"h", "linux", "amd64", "u", "prompt", "1.0", "", "s"};
  full.op = "o";
  full.tool = "tl";
  full.args = {{"b", "2"}, {"a", "1"}};
  full.allowed = true;
  full.output = "out";
  full.error = "e";
  full.key = "k";
  full.keyCommit = "kc";
  full.sealed = "x";
  EXPECT_EQ(
      encode(full),
      R"({"type":"t","id":"i","code":"c","hello":{"hostname":"h","os":"linux","arch":"amd64",)"
      R"("user":"u","admin":"prompt","version":"1.0","secret":"s"},"operator":"o","tool":"tl",)"
      R"("args":{"a":"1","b":"2"},"allowed":true,"output":"out","error":"e","key":"k",)"
      R"("key_commit":"kc","sealed":"x"})"
      "\n");
}

TEST(Message, RefusedClaimHoldsOnlyTypeAndId) {
  Message refusal;
  refusal.type = "claim_response";
  refusal.id = "abc";
  EXPECT_EQ(encode(refusal), "{\"type\":\"claim_response\",\"id\":\"abc\"}\n");
}

TEST(Message, HelloAlwaysWritesItsRequiredFields) {
  Message m;
  m.type = "hello";
  m.hello = Hello{};
  EXPECT_EQ(
      encode(m),
      "{\"type\":\"hello\",\"hello\":{\"hostname\":\"\",\"os\":\"\",\"arch\":\"\",\"user\":\"\","
      "\"version\":\"\"}}\n");
}

TEST(Message, DecodeIgnoresUnknownKeysAndRejectsWrongShapes) {
  auto m = decode(R"({"type":"exec","id":"1","tool":"logs","args":{"minutes":"5"},"extra":[1,2]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "exec");
  EXPECT_EQ(m->args.at("minutes"), "5");
  for (const char* bad : {"[]", "\"text\"", "{\"type\":1}", "{\"allowed\":\"yes\"}",
                          "{\"args\":{\"a\":1}}", "{\"hello\":\"x\"}", "{broken"}) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
}

TEST(Message, NewIdIsSixteenLowerHexDigits) {
  for (int i = 0; i < 100; ++i) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(Message, TruncateCountsBytes) {
  EXPECT_EQ(Truncate("abc", 3), "abc");
  EXPECT_EQ(Truncate("abcd", 3), "abc\n...[gekürzt]");
  EXPECT_EQ(Truncate("\xc3\xa4", 1), "\xc3\n...[gekürzt]");
  EXPECT_EQ(std::string("\n...[gekürzt]").size(), 14u);
}

}  // namespace
}  // namespace tarnu::protocol
