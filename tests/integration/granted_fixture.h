#pragma once

#include "integration/session_fixture.h"
#include "support/platform_fake/fake_system.h"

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
    grantWith(e);
  }

  std::shared_ptr<platform::FakeSystem> system_ = [] {
    auto s = std::make_shared<platform::FakeSystem>();
    s->uid = 1000;
    return s;
  }();
  std::shared_ptr<platform::DesktopActions> actionsOverride_;  // instead of the fake actions
  std::chrono::milliseconds rebootDelay_ = 3s;
};

}  // namespace tarnu::testing
