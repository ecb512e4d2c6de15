#include <gtest/gtest.h>

#include "agentcore/permissions.h"
#include "agentcore/ui.h"
#include "support/platform_fake/fake_bridge.h"

namespace tarnu::agentcore {
namespace {

TEST(Records, StateKeysAndOmissions) {
  EXPECT_EQ(core::dump(toJson(State{.phase = "connecting"})), R"({"phase":"connecting"})");
  State all{"active", "123456789", "Anna", "m", 17, true, true, true, "123 456"};
  EXPECT_EQ(core::dump(toJson(all)),
            R"({"phase":"active","code":"123456789","operator":"Anna","message":"m","since":17,)"
            R"("viewing":true,"control":true,"locked":true,"sas":"123 456"})");
}

TEST(Records, ActivityAlwaysHasOperatorAndDetailOnlyWhenSet) {
  Activity a{core::Timestamp(), "", "tut etwas", ""};
  EXPECT_EQ(core::dump(toJson(a)),
            R"({"time":"0001-01-01T00:00:00Z","operator":"","text":"tut etwas"})");
  a.detail = "/tmp";
  EXPECT_EQ(toJson(a)["detail"], "/tmp");
}

TEST(Records, QuestionAndChat) {
  EXPECT_EQ(core::dump(toJson(Question{.kind = "access", .op = "Anna", .sas = "001 002"})),
            R"({"kind":"access","operator":"Anna","sas":"001 002"})");
  EXPECT_EQ(
      core::dump(toJson(Question{.kind = "access", .op = "A", .sas = "1", .committed = true})),
      R"({"kind":"access","operator":"A","sas":"1","committed":true})");
  EXPECT_EQ(core::dump(toJson(Question{.kind = "access", .op = "B", .notice = "Achtung"})),
            R"({"kind":"access","operator":"B","notice":"Achtung"})");
  ChatMsg m{core::Timestamp(), "customer", "Sie", ""};
  EXPECT_EQ(core::dump(toJson(m)),
            R"({"time":"0001-01-01T00:00:00Z","from":"customer","name":"Sie","text":""})");
  auto back = chatMsgFromJson(toJson(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "Sie");
}

TEST(Permissions, MissingScreenStopsBeforeControlPrompt) {
  platform::FakeBridge bridge;
  bridge.setPermissions(false, false);
  auto err = preparePermissions(bridge, true, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, kScreenPermissionError);
  EXPECT_EQ(bridge.prompts(), std::vector<std::string>{"screen"});
}

TEST(Permissions, MissingControlIsReported) {
  platform::FakeBridge bridge;
  bridge.setPermissions(true, false);
  auto err = preparePermissions(bridge, true, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, kControlPermissionError);
}

TEST(Permissions, StatusNeverPromptsAndRequestPicksThePermission) {
  platform::FakeBridge bridge;
  bridge.setPermissions(true, false);
  auto status = PermissionStatus(bridge);
  EXPECT_TRUE(status.screen);
  EXPECT_FALSE(status.control);
  EXPECT_TRUE(bridge.prompts().empty());
  EXPECT_FALSE(preparePermissions(*std::make_shared<platform::FakeBridge>(), true, true));
  for (const char* kind : {"control", "screen", "", "anything"}) RequestPermission(bridge, kind);
  EXPECT_EQ(bridge.prompts(), (std::vector<std::string>{"control", "screen", "screen", "screen"}));
}

}  // namespace
}  // namespace tarnu::agentcore
