#include "agentcore/input.h"

#include <gtest/gtest.h>

#include "agentcore/permissions.h"
#include "support/platform_fake/fake_bridge.h"

namespace tarnu::agentcore {
namespace {

using platform::FakeBridge;
using Event = FakeBridge::Event;

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A main display and a second one to its right, as in a typical office setup.
    bridge_.setDisplays({{.id = 11, .x = 0, .y = 0, .width = 1440, .height = 900},
                         {.id = 22, .x = 1440, .y = 0, .width = 1920, .height = 1080}});
  }
  std::vector<Event> send(const core::StringMap& args) {
    bridge_.clearEvents();
    auto failed = sendInput(core::Context::background(), bridge_, keys_, parseInput(args));
    EXPECT_FALSE(failed) << failed->message;
    return bridge_.events();
  }
  static Event mouse(std::uint32_t type, double x, double y, std::uint32_t button, int state) {
    return FakeBridge::mouse(type, x, y, button, state);
  }

  FakeBridge bridge_;
  // Codes of a made-up bridge: the table is the platform's.
  const platform::KeyTable keys_ = {{"Enter", 36}, {"Tab", 48}, {"a", 0}, {"c", 8}, {"F12", 111}};
};

TEST(ParseInput, ReadsEveryMemberAndCountsWhatCannotBeReadAsZero) {
  auto ev = parseInput({{"kind", "click"},
                        {"x", "0.25"},
                        {"y", "+0.75"},
                        {"display", "1"},
                        {"button", "2"},
                        {"clicks", "3"},
                        {"dx", "-4"},
                        {"dy", "120"},
                        {"key", "c"},
                        {"meta", "true"},
                        {"ctrl", "1"},
                        {"text", "hallo"}});
  EXPECT_EQ(ev.kind, "click");
  EXPECT_DOUBLE_EQ(ev.x, 0.25);
  EXPECT_DOUBLE_EQ(ev.y, 0.75);
  EXPECT_EQ(ev.display, 1);
  EXPECT_EQ(ev.button, 2);
  EXPECT_EQ(ev.clicks, 3);
  EXPECT_EQ(ev.dx, -4);
  EXPECT_EQ(ev.dy, 120);
  EXPECT_EQ(ev.key, "c");
  EXPECT_TRUE(ev.meta);
  EXPECT_TRUE(ev.ctrl);
  EXPECT_FALSE(ev.alt);
  EXPECT_FALSE(ev.shift);
  EXPECT_EQ(ev.text, "hallo");

  auto junk = parseInput({{"x", "abc"},
                          {"y", "nan"},
                          {"display", "1.5"},
                          {"dy", " 3"},
                          {"button", "0x2"},
                          {"clicks", "many"}});
  EXPECT_EQ(junk.x, 0);
  EXPECT_EQ(junk.y, 0);
  EXPECT_EQ(junk.display, 0);
  EXPECT_EQ(junk.dy, 0);
  EXPECT_EQ(junk.button, 0);
  EXPECT_EQ(junk.clicks, 1);
}

TEST(ParseInput, ClampsPositionsAndClicks) {
  auto ev = parseInput({{"x", "-0.5"}, {"y", "7"}, {"clicks", "0"}});
  EXPECT_EQ(ev.x, 0);
  EXPECT_EQ(ev.y, 1);
  EXPECT_EQ(ev.clicks, 1);
  EXPECT_EQ(parseInput({{"clicks", "-3"}}).clicks, 1);
  EXPECT_EQ(parseInput({}).clicks, 1);
  EXPECT_EQ(parseInput({{"clicks", "1000000000"}}).clicks, kMaxClicks);
}

TEST(ParseInput, HugeScrollAndTextAreCutToOneEventsLimits) {
  auto scroll = parseInput({{"dy", "2147483647"}, {"dx", "-2147483648"}});
  EXPECT_EQ(scroll.dy, kMaxScrollDistance);
  EXPECT_EQ(scroll.dx, -kMaxScrollDistance);
  EXPECT_EQ(parseInput({{"dy", "-120"}}).dy, -120);

  EXPECT_EQ(parseInput({{"text", std::string(4 << 20, 'a')}}).text.size(), kMaxTextUnits);
  // A character outside the first plane is two units and is never cut in half.
  const std::string emoji = "\xF0\x9F\x98\x80";
  auto text = parseInput({{"text", std::string(kMaxTextUnits - 1, 'a') + emoji}}).text;
  EXPECT_EQ(text, std::string(kMaxTextUnits - 1, 'a'));
  const std::string umlaut = "\xC3\xA4";  // one unit in two bytes
  std::string umlauts;
  for (std::size_t i = 0; i < kMaxTextUnits + 10; ++i) umlauts += umlaut;
  EXPECT_EQ(codePoints(parseInput({{"text", umlauts}}).text).size(), kMaxTextUnits);
}

TEST(SendInput, EndedContextPostsNothingMoreOfALongText) {
  auto ctx = core::Context::withCancel(core::Context::background());
  ctx->cancel();
  platform::FakeBridge bridge;
  EXPECT_FALSE(sendInput(ctx, bridge, {}, parseInput({{"kind", "text"}, {"text", "abc"}})));
  EXPECT_TRUE(bridge.events().empty());
}

TEST(ParseInput, ModifierFlagsAreSetOnlyByTrueAndOne) {
  struct Case {
    std::string value;
    bool set;
  };
  for (const auto& c : std::vector<Case>{{"true", true},
                                         {"1", true},
                                         {"True", false},
                                         {"yes", false},
                                         {"TRUE", false},
                                         {"", false},
                                         {"0", false}}) {
    auto ev =
        parseInput({{"ctrl", c.value}, {"alt", c.value}, {"shift", c.value}, {"meta", c.value}});
    EXPECT_EQ(ev.ctrl, c.set) << c.value;
    EXPECT_EQ(ev.alt, c.set) << c.value;
    EXPECT_EQ(ev.shift, c.set) << c.value;
    EXPECT_EQ(ev.meta, c.set) << c.value;
  }
}

TEST_F(InputTest, DisplayPointMapsFractionsIntoTheChosenDisplay) {
  EXPECT_EQ(displayPoint(bridge_, 1, 0.5, 0.5), std::make_pair(2400.0, 540.0));
  EXPECT_EQ(displayPoint(bridge_, 0, 1, 1), std::make_pair(1440.0, 900.0));
  // A display that does not exist means the first one.
  EXPECT_EQ(displayPoint(bridge_, 9, 0.5, 0.5), std::make_pair(720.0, 450.0));
  EXPECT_EQ(displayPoint(bridge_, -1, 0, 0), std::make_pair(0.0, 0.0));

  bridge_.setDisplays({});
  bridge_.setMainSize(800, 600);
  EXPECT_EQ(displayPoint(bridge_, 0, 0.5, 0.5), std::make_pair(400.0, 300.0));
}

TEST_F(InputTest, PointerMoveOnTheSecondDisplayLandsInItsMiddle) {
  EXPECT_EQ(send({{"kind", "move"}, {"display", "1"}, {"x", "0.5"}, {"y", "0.5"}}),
            std::vector{mouse(platform::kMouseMoved, 2400, 540, platform::kMouseButtonLeft, 1)});
}

TEST_F(InputTest, MouseKindsPostTheirEventsWithClickStates) {
  using namespace platform;
  const auto L = kMouseButtonLeft, R = kMouseButtonRight;
  struct Case {
    core::StringMap args;
    std::vector<Event> events;
  };
  std::vector<Case> cases = {
      {{{"kind", "click"}},
       {mouse(kMouseMoved, 0, 0, L, 1), mouse(kLeftMouseDown, 0, 0, L, 1),
        mouse(kLeftMouseUp, 0, 0, L, 1)}},
      {{{"kind", "click"}, {"clicks", "0"}},
       {mouse(kMouseMoved, 0, 0, L, 1), mouse(kLeftMouseDown, 0, 0, L, 1),
        mouse(kLeftMouseUp, 0, 0, L, 1)}},
      {{{"kind", "click"}, {"clicks", "2"}},
       {mouse(kMouseMoved, 0, 0, L, 1), mouse(kLeftMouseDown, 0, 0, L, 1),
        mouse(kLeftMouseUp, 0, 0, L, 1), mouse(kLeftMouseDown, 0, 0, L, 2),
        mouse(kLeftMouseUp, 0, 0, L, 2)}},
      {{{"kind", "click"}, {"button", "2"}},
       {mouse(kMouseMoved, 0, 0, R, 1), mouse(kRightMouseDown, 0, 0, R, 1),
        mouse(kRightMouseUp, 0, 0, R, 1)}},
      // The middle button acts as the left one.
      {{{"kind", "down"}, {"button", "1"}}, {mouse(kLeftMouseDown, 0, 0, L, 1)}},
      {{{"kind", "up"}, {"button", "2"}}, {mouse(kRightMouseUp, 0, 0, R, 1)}},
      // A drag is a left drag, whichever button is chosen.
      {{{"kind", "drag"}, {"button", "2"}, {"x", "0.5"}}, {mouse(kLeftMouseDragged, 720, 0, R, 1)}},
      {{{"kind", "scroll"}, {"dy", "120"}, {"dx", "-7"}}, {FakeBridge::scroll(-120, 7)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(c.args), c.events) << core::dump(core::Json(c.args));
  }
}

TEST_F(InputTest, KeysPressTableCodesOrTypeCharacters) {
  const auto& codes = keys_;
  auto press = [](platform::KeyCode code, platform::EventFlags flags) {
    return std::vector{FakeBridge::key(code, true, flags), FakeBridge::key(code, false, flags)};
  };
  struct Case {
    core::StringMap args;
    std::vector<Event> events;
  };
  std::vector<Case> cases = {
      {{{"key", "Enter"}}, press(codes.at("Enter"), 0)},
      {{{"key", "Tab"}, {"shift", "true"}}, press(codes.at("Tab"), platform::kFlagShift)},
      {{{"key", "c"}, {"meta", "true"}}, press(codes.at("c"), platform::kFlagCommand)},
      {{{"key", "A"}, {"ctrl", "1"}}, press(codes.at("a"), platform::kFlagControl)},
      {{{"key", "F12"}, {"alt", "true"}, {"ctrl", "true"}},
       press(codes.at("F12"), platform::kFlagAlternate | platform::kFlagControl)},
      // A character alone is typed as what it is; shift plays no part.
      {{{"key", "A"}, {"shift", "true"}}, {FakeBridge::type(U"A")}},
      {{{"key", "a"}}, {FakeBridge::type(U"a")}},
      {{{"key", "é"}}, {FakeBridge::type(U"é")}},
      // Neither in the table nor a single character: nothing.
      {{{"key", "Insert"}}, {}},
      {{{"key", "ENTER"}}, {}},
      {{{"key", ""}}, {}},
  };
  for (auto& c : cases) {
    c.args["kind"] = "key";
    EXPECT_EQ(send(c.args), c.events) << core::dump(core::Json(c.args));
  }
}

TEST_F(InputTest, TextIsTypedOneCodePointAtATimeAndAnEmojiIsNotSplitInHalves) {
  EXPECT_EQ(send({{"kind", "text"}, {"text", "aß😀"}}),
            (std::vector{FakeBridge::type(U"a"), FakeBridge::type(U"ß"),
                         FakeBridge::type(U"\U0001F600")}));
  // Bytes that are no UTF-8 arrive as the replacement character.
  EXPECT_EQ(send({{"kind", "text"}, {"text", "\xff"}}), std::vector{FakeBridge::type(U"\uFFFD")});
}

TEST_F(InputTest, UnknownKindAndMissingPermissionPostNothing) {
  auto unknown =
      sendInput(core::Context::background(), bridge_, keys_, parseInput({{"kind", "wiggle"}}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->message, "unknown input kind");

  bridge_.setPermissions(true, false);
  auto refused =
      sendInput(core::Context::background(), bridge_, keys_, parseInput({{"kind", "move"}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, kControlPermissionError);
  EXPECT_TRUE(bridge_.events().empty());
  EXPECT_TRUE(bridge_.prompts().empty()) << "the check must not prompt";
}

TEST_F(InputTest, WhatTheBridgeCouldNotPostIsTheError) {
  // As a Wayland bridge reports a character no key of the layout types.
  bridge_.setError("typing: no key stands for U+1F600");
  auto failed = sendInput(core::Context::background(), bridge_, keys_,
                          parseInput({{"kind", "text"}, {"text", "a"}}));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "typing: no key stands for U+1F600");
  EXPECT_EQ(bridge_.events(), std::vector{FakeBridge::type(U"a")});
  EXPECT_FALSE(
      sendInput(core::Context::background(), bridge_, keys_, parseInput({{"kind", "move"}})))
      << "the reason is told once";
}

TEST(IsChar, CountsCodePoints) {
  EXPECT_TRUE(isChar("a"));
  EXPECT_TRUE(isChar("é"));
  EXPECT_TRUE(isChar("😀"));
  EXPECT_FALSE(isChar(""));
  EXPECT_FALSE(isChar("ab"));
  EXPECT_FALSE(isChar("Tab"));
  EXPECT_EQ(lower("ArrowUp"), "arrowup");
}

}  // namespace
}  // namespace tarnu::agentcore
