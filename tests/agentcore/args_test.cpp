#include "agentcore/args.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarnu::agentcore {
namespace {

TEST(Args, EveryKindOfValueFromOneMap) {
  const core::StringMap map = {{"text", " a b "}, {"n", "-42"}, {"big", "99999999999999999999"},
                               {"on", "true"},    {"one", "1"}, {"junk", "4x"}};
  const Args args(map);
  EXPECT_EQ(args.str("text"), " a b ");
  EXPECT_EQ(args.str("missing"), "");
  EXPECT_EQ(args.integer("n"), -42);
  EXPECT_EQ(args.integer("big"), std::numeric_limits<int>::max());
  EXPECT_EQ(args.integer("junk"), 0);
  EXPECT_EQ(args.offset("big"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(args.number("n"), -42);
  EXPECT_EQ(args.number("junk"), std::nullopt);
  EXPECT_EQ(args.number("missing"), std::nullopt);
  EXPECT_TRUE(args.flag("on"));
  EXPECT_FALSE(args.flag("one"));
  EXPECT_FALSE(args.flag("missing"));
}

TEST(Args, IntegersBeyondIntTakeTheNearestLimit) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  const std::vector<std::pair<const char*, int>> cases = {
      {"2147483647", kMax},
      {"2147483648", kMax},
      {"-2147483648", kMin},
      {"-2147483649", kMin},
      {"+7", 7},
      {"+-7", 0},
      {"--7", 0},
      {"", 0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parseDecimal(text), value) << text;
}

TEST(Args, BlankIsEmptyOrWhiteSpaceOnly) {
  EXPECT_TRUE(blank(""));
  EXPECT_TRUE(blank(" \t\n\r\f\v"));
  EXPECT_FALSE(blank(" x "));
}

}  // namespace
}  // namespace tarnu::agentcore
