#include "platform/desktop_actions.h"

namespace tarnu::platform {
namespace {

class DarwinDesktopActions final : public DesktopActions {
 public:
  std::string logsCommand(int minutes) const override {
    return "log show --last " + std::to_string(minutes) +
           "m --style compact --predicate 'messageType == error OR messageType == fault' | tail "
           "-300";
  }
  std::string servicesCommand() const override { return "launchctl list"; }
  std::string processesCommand() const override { return "ps aux -r | head -60"; }
  std::string systemInfoCommand() const override {
    return "sw_vers; uname -a; uptime; echo; df -h /; echo; sysctl -n hw.memsize hw.model";
  }
  std::vector<std::string> volumeFolders() const override { return {"/Volumes"}; }

  ClipboardRead readClipboard(const core::ContextPtr& ctx) override {
    return runPaste(ctx, {"pbpaste"});
  }

  std::optional<core::Error> writeClipboard(const core::ContextPtr& ctx,
                                            const std::string& text) override {
    return commandError(core::runProcess(ctx, {"pbcopy"}, text));
  }
};

}  // namespace

std::shared_ptr<DesktopActions> darwinDesktopActions() {
  return std::make_shared<DarwinDesktopActions>();
}

}  // namespace tarnu::platform
