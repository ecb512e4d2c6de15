#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agentcore/capture.h"
#include "agentcore/stream.h"
#include "agentcore/tool_call.h"
#include "support/platform_fake/fake_bridge.h"
#include "support/recording_ui.h"

namespace tarnu::testing {

// A tool host for handler tests: the desktop actions and system the test owns, a fake bridge, no
// input lock, no WebRTC stack, a recording window, and the relay the test names. What the reboot
// tool asks of the session is answered as the test sets it and counted.
class FakeToolHost final : public agentcore::ToolHost {
 public:
  FakeToolHost(platform::DesktopActions& actions, platform::System& system)
      : actions_(std::shared_ptr<void>(), &actions), system_(std::shared_ptr<void>(), &system) {}

  std::string relayUrl = "ws://127.0.0.1:1";
  agentcore::SessionTimings times;
  bool consentKept = true;
  core::Result<bool> identityFlushed = true;
  std::atomic<int> restartsTold = 0;
  std::atomic<int> stateReports = 0;
  const std::shared_ptr<RecordingUI> ui = std::make_shared<RecordingUI>();

  const std::shared_ptr<platform::System>& system() override { return system_; }
  const std::shared_ptr<platform::DesktopActions>& actions() override { return actions_; }
  const std::shared_ptr<platform::Bridge>& bridge() override { return bridge_; }
  const std::shared_ptr<platform::InputLock>& inputLock() override { return inputLock_; }
  const std::shared_ptr<agentcore::CaptureHub>& captures() override { return captures_; }
  const webrtc::PeerFactory& peers() override { return peers_; }
  const agentcore::SessionTimings& timings() override { return times; }
  const std::string& relay() override { return relayUrl; }

  bool ask(const core::ContextPtr& ctx, std::chrono::milliseconds timeout,
           agentcore::Question q) override {
    return ui->Ask(core::Context::withTimeout(ctx, timeout), q);
  }
  void showChat(const agentcore::ChatMsg& line) override { ui->OnChat(line); }
  std::function<void()> stateReport() override {
    return [this] { ++stateReports; };
  }
  bool keepConsentForRestart(agentcore::Access&) override { return consentKept; }
  core::Result<bool> flushIdentity() override { return identityFlushed; }
  void tellRestarting(const core::ContextPtr&) override { ++restartsTold; }

 private:
  const std::shared_ptr<platform::DesktopActions> actions_;  // not owned
  const std::shared_ptr<platform::System> system_;           // not owned
  const std::shared_ptr<platform::Bridge> bridge_ = std::make_shared<platform::FakeBridge>();
  const std::shared_ptr<platform::InputLock> inputLock_ = platform::noInputLock();
  const std::shared_ptr<agentcore::CaptureHub> captures_ =
      std::make_shared<agentcore::CaptureHub>(agentcore::Screen{bridge_, system_->tempDir()});
  const webrtc::PeerFactory peers_;
};

// Runs the handler of the tool's row for a supporter "Anna" under ctx, as the dispatcher does once
// it has checked the grant, saved and reported the row's activity line. The handler's own lines
// go to `report` when one is given.
inline agentcore::ToolResult runRow(
    FakeToolHost& host, const std::string& tool, const core::StringMap& args,
    const core::ContextPtr& ctx, agentcore::ActivityReport report = [](auto&, auto&) {}) {
  agentcore::Access access(
      "Anna", nullptr, 0, ctx,
      {host.bridge(), host.ui, {host.times.viewIdle, host.times.controlIdle}, host.stateReport()});
  return agentcore::findTool(tool).run(host, agentcore::ToolCall{tool, ctx, access, args, report});
}

}  // namespace tarnu::testing
