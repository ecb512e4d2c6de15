#include "app/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/uipipe.h"
#include "fakes.h"
#include "support/platform_fake/fake_desktop_actions.h"
#include "support/platform_fake/fake_system.h"
#include "version/version.h"

namespace tarnu::app {
namespace {

using core::Json;
using platform::FakeSystem;
using ::testing::ElementsAre;
using testing::FakeShell;
using testing::ScriptedSession;

class BindingsTest : public ::testing::Test {
 protected:
  BindingsTest() {
    app = App::create({
        .shell = shell,
        .newSession =
            [this](const std::string& relay, std::shared_ptr<agentcore::UI> ui) {
              session = std::make_shared<ScriptedSession>(relay, std::move(ui));
              return session;
            },
        .system = system,
        .permissionStatus = [] { return agentcore::Permissions{.screen = true, .control = false}; },
        .requestPermission = [this](const std::string& kind) { requested.push_back(kind); },
        .actions = actions,
    });
    bindings = bindApp(app);
  }

  ~BindingsTest() override {
    if (session) {
      session->Stop();
      EXPECT_TRUE(session->waitReturned());
    }
  }

  core::Result<Json> call(const std::string& name, Json args = Json::array()) {
    auto it = bindings.find(name);
    if (it == bindings.end()) return core::fail("no binding " + name);
    return it->second(args);
  }

  std::string errorOf(const std::string& name, Json args = Json::array()) {
    auto r = call(name, std::move(args));
    return r ? "" : r.error().message;
  }

  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  std::shared_ptr<ScriptedSession> session;
  std::vector<std::string> requested;
  std::shared_ptr<platform::FakeDesktopActions> actions =
      std::make_shared<platform::FakeDesktopActions>();
  std::shared_ptr<App> app;
  Bindings bindings;
};

TEST_F(BindingsTest, BindsExactlyThePagesOperations) {
  std::vector<std::string> names;
  for (const auto& [name, binding] : bindings) names.push_back(name);
  EXPECT_THAT(names,
              ::testing::UnorderedElementsAre(
                  "Connect", "End", "Answer", "SendChat", "GetSnapshot", "CopyCode", "SetCompact",
                  "Minimise", "Quit", "Permissions", "OpenPrivacy", "Relaunch", "AdminStatus",
                  "RelaunchAdmin", "ServiceStatus", "InstallService", "UninstallService"));
}

TEST_F(BindingsTest, ResultsAndErrorsAsJson) {
  auto snapshot = call("GetSnapshot");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["version"], version::kVersion);
  EXPECT_EQ((*snapshot)["activities"], nullptr);

  ASSERT_TRUE(call("Connect"));
  ASSERT_TRUE(session);
  session->chatError = "keine aktive Sitzung";
  EXPECT_EQ(errorOf("SendChat", {"Hallo"}), "keine aktive Sitzung");
  auto none = call("SetCompact", {true});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_TRUE(shell->waitFor("emit compact true", std::chrono::milliseconds(0)));
}

TEST_F(BindingsTest, WrongArgumentsAreRefused) {
  EXPECT_EQ(errorOf("Answer", {"0123456789abcdef"}), "Answer: expected 2 arguments");
  EXPECT_EQ(errorOf("Answer", {"0123456789abcdef", "true"}), "Answer: bad argument");
  EXPECT_EQ(errorOf("SetCompact", {1}), "SetCompact: bad argument");
  EXPECT_EQ(errorOf("SendChat", Json::object()), "SendChat: expected 1 arguments");
  EXPECT_THAT(shell->calls(), ::testing::IsEmpty());
}

TEST_F(BindingsTest, WindowButtons) {
  ASSERT_TRUE(call("Minimise"));
  ASSERT_TRUE(call("Quit"));
  EXPECT_THAT(shell->calls(), ElementsAre("minimise", "quit"));
}

TEST_F(BindingsTest, PermissionsAndPrompt) {
  EXPECT_EQ(*call("Permissions"), (Json{{"screen", true}, {"control", false}}));
  ASSERT_TRUE(call("OpenPrivacy", {"control"}));
  ASSERT_TRUE(call("OpenPrivacy", {"screen"}));
  EXPECT_THAT(requested, ElementsAre("control", "screen"));
  EXPECT_THAT(actions->privacySettingsOpened(), ElementsAre("control", "screen"));
}

TEST_F(BindingsTest, RelaunchStartsTheProgramAgainAndQuits) {
  system->executable = "/opt/it's here/tarnu-fernwartung";
  ASSERT_TRUE(call("Relaunch"));
  EXPECT_THAT(actions->relaunched(), ElementsAre("/opt/it's here/tarnu-fernwartung"));
  EXPECT_THAT(shell->calls(), ElementsAre("quit"));
}

TEST_F(BindingsTest, RelaunchWithoutExecutablePathDoesNothing) {
  system->executable = "";
  ASSERT_TRUE(call("Relaunch"));
  EXPECT_TRUE(actions->relaunched().empty());
  EXPECT_TRUE(shell->calls().empty());
}

TEST_F(BindingsTest, AdministratorArea) {
  struct Case {
    unsigned uid;
    bool elevated;
  };
  for (Case c : {Case{1000, false}, Case{0, true}}) {
    SCOPED_TRACE(c.uid);
    system->uid = c.uid;
    EXPECT_EQ(app->IsElevated(), c.elevated);
    EXPECT_EQ(*call("AdminStatus"),
              (Json{{"os", version::kOS}, {"elevated", c.elevated}, {"service", false}}));
    EXPECT_EQ(*call("ServiceStatus"), (Json{{"os", version::kOS},
                                            {"installed", false},
                                            {"active", false},
                                            {"canInstall", c.elevated}}));
  }
  EXPECT_EQ(errorOf("RelaunchAdmin"), "auf macOS nicht nötig");
  EXPECT_EQ(errorOf("InstallService"), "nur unter Windows");
  EXPECT_EQ(errorOf("UninstallService"), "nur unter Windows");
}

TEST_F(BindingsTest, ControllerGoneIsAnError) {
  app.reset();
  EXPECT_EQ(errorOf("GetSnapshot"), "application ended");
}

TEST(UipipeMsg, OmitsEmptyFields) {
  uipipe::Msg end;
  end.t = "end";
  EXPECT_EQ(core::dump(uipipe::toJson(end)), R"({"t":"end"})");

  uipipe::Msg full;
  full.t = "question";
  full.id = "0123456789abcdef";
  full.question = agentcore::Question{
      .kind = "access", .op = "Anna", .command = "", .reason = "", .sas = "123 456"};
  full.deadline = 1700000000000;
  full.allow = true;
  full.text = "x";
  EXPECT_EQ(core::dump(uipipe::toJson(full)),
            R"({"t":"question","id":"0123456789abcdef",)"
            R"("question":{"kind":"access","operator":"Anna","sas":"123 456"},)"
            R"("deadline":1700000000000,"allow":true,"text":"x"})");
}

}  // namespace
}  // namespace tarnu::app
