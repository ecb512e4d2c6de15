#include <sstream>
#include <string>

#include "platform/darwin/darwin.h"
#include "platform/detached.h"
#include "platform/resume_entry.h"

namespace tarnu::platform {
namespace {

constexpr const char* kPrivacySettings = "x-apple.systempreferences:com.apple.preference.security?";
constexpr const char* kAdminPrompt =
    "Tarnu Support benötigt Administratorrechte für eine Reparatur.";

// Virtual key codes of the US layout.
const KeyTable& macKeyCodes() {
  static const KeyTable table = {
      {"Enter", 36},
      {"Tab", 48},
      {" ", 49},
      {"Backspace", 51},
      {"Escape", 53},
      {"Delete", 117},
      {"Home", 115},
      {"End", 119},
      {"PageUp", 116},
      {"PageDown", 121},
      {"ArrowLeft", 123},
      {"ArrowRight", 124},
      {"ArrowDown", 125},
      {"ArrowUp", 126},
      {"F1", 122},
      {"F2", 120},
      {"F3", 99},
      {"F4", 118},
      {"F5", 96},
      {"F6", 97},
      {"F7", 98},
      {"F8", 100},
      {"F9", 101},
      {"F10", 109},
      {"F11", 103},
      {"F12", 111},
      // Character keys: the key of the US layout that types the character unshifted.
      {"a", 0},
      {"s", 1},
      {"d", 2},
      {"f", 3},
      {"h", 4},
      {"g", 5},
      {"z", 6},
      {"x", 7},
      {"c", 8},
      {"v", 9},
      {"b", 11},
      {"q", 12},
      {"w", 13},
      {"e", 14},
      {"r", 15},
      {"y", 16},
      {"t", 17},
      {"1", 18},
      {"2", 19},
      {"3", 20},
      {"4", 21},
      {"6", 22},
      {"5", 23},
      {"=", 24},
      {"9", 25},
      {"7", 26},
      {"-", 27},
      {"8", 28},
      {"0", 29},
      {"]", 30},
      {"o", 31},
      {"u", 32},
      {"[", 33},
      {"i", 34},
      {"p", 35},
      {"l", 37},
      {"j", 38},
      {"'", 39},
      {"k", 40},
      {";", 41},
      {"\\", 42},
      {",", 43},
      {"/", 44},
      {"n", 45},
      {"m", 46},
      {".", 47},
      {"`", 50},
  };
  return table;
}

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

  const KeyTable& keyCodes() const override { return macKeyCodes(); }

  // -x: no shutter sound; -D counts displays from 1.
  std::vector<std::string> screenshotCommand(int display) const override {
    return {"screencapture", "-x", "-D", std::to_string(display + 1), "-t", "jpg"};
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
