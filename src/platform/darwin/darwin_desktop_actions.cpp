#include <sstream>
#include <string>

#include "platform/desktop_actions.h"
#include "platform/detached.h"
#include "platform/resume_entry.h"

namespace tarnu::platform {
namespace {

constexpr const char* kPrivacySettings = "x-apple.systempreferences:com.apple.preference.security?";
constexpr const char* kAdminPrompt =
    "Tarnu Support benötigt Administratorrechte für eine Reparatur.";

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

  core::Result<std::optional<DefaultRoute>> defaultRoute(const core::ContextPtr& ctx) override {
    auto result = core::runProcess(ctx, {"route", "-n", "get", "default"});
    if (result.error) return std::unexpected(*result.error);
    // Without a default route it fails with "not in table", which is an answer too.
    return defaultRouteOfRouteGet(result.output);
  }

  ClipboardRead readClipboard(const core::ContextPtr& ctx) override {
    return runPaste(ctx, {"pbpaste"});
  }

  std::optional<core::Error> writeClipboard(const core::ContextPtr& ctx,
                                            const std::string& text) override {
    return commandError(core::runProcess(ctx, {"pbcopy"}, text));
  }

  void openPrivacySettings(const std::string& which) override {
    const char* anchor = which == "control" ? "Privacy_Accessibility" : "Privacy_ScreenCapture";
    (void)startDetached({"open", std::string(kPrivacySettings) + anchor});
  }

  // A new instance of the bundle, so that the system applies permissions granted meanwhile.
  void relaunch(const std::string& executable) override {
    (void)startDetached(
        {"/bin/sh", "-c", "sleep 1; open -n " + shellQuote(bundlePath(executable))});
  }

  std::vector<std::string> elevatedCommand(const std::string& script) const override {
    return {"osascript", "-e",
            "do shell script " + appleScriptString(script) +
                " with administrator privileges with prompt " + appleScriptString(kAdminPrompt)};
  }

  void requestRestart(const core::ContextPtr& ctx) override {
    (void)core::runProcess(ctx,
                           {"osascript", "-e", "tell application \"System Events\" to restart"});
  }

  core::Result<std::string> resumeEntryPath(const System& system) const override {
    return launchAgentPath(system);
  }
  std::string resumeEntry(const std::string& executable, const std::string&) const override {
    return launchAgentPlist(bundlePath(executable));
  }
};

}  // namespace

std::shared_ptr<DesktopActions> darwinDesktopActions() {
  return std::make_shared<DarwinDesktopActions>();
}

std::optional<DefaultRoute> defaultRouteOfRouteGet(std::string_view output) {
  DefaultRoute route;
  std::istringstream lines{std::string(output)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value)) continue;
    if (key == "gateway:") route.gateway = value;
    if (key == "interface:") route.interface = value;
  }
  if (route.interface.empty()) return std::nullopt;
  return route;
}

}  // namespace tarnu::platform
