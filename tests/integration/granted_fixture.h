#pragma once

#include "integration/session_fixture.h"
#include "platform/fake/fake_system.h"

namespace tarnu::testing {

// A session on a made-up machine whose user granted Anna's claim; the test chooses the
// machine and the desktop actions before it calls grant().
class GrantedFixture : public ClaimFixture {
 protected:
  void grant() {
    auto e = env();
    e.system = system_;
    if (actionsOverride_) e.actions = actionsOverride_;
    e.timings.rebootDelay = rebootDelay_;
    auto session = agentcore::Session::New(relay_->url(), ui_, e);
    runs_.push_back(
        std::async(std::launch::async, [session, ctx = app_] { return session->Run(ctx); }));
    sessions_.push_back(session);
    link_ = agent();
    ASSERT_TRUE(ui_->waitForPhase("ready"));
    code_ = ui_->lastState().code;
    allowAll();
    anna_ = console();
    ASSERT_TRUE(anna_);
    auto claim = anna_->claim(deadline(), code_, "Anna");
    ASSERT_TRUE(claim && claim->allowed);
  }

  console::Console::Reply run(const std::string& tool, const core::StringMap& args = {}) {
    auto reply = anna_->exec(deadline(), tool, args);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
    return reply ? *reply : console::Console::Reply{};
  }

  std::shared_ptr<platform::FakeSystem> system_ = [] {
    auto s = std::make_shared<platform::FakeSystem>();
    s->uid = 1000;
    return s;
  }();
  std::shared_ptr<platform::DesktopActions> actionsOverride_;  // instead of the fake actions
  std::chrono::milliseconds rebootDelay_ = 3s;
  std::string code_;
  std::unique_ptr<console::Console> anna_;
};

}  // namespace tarnu::testing
