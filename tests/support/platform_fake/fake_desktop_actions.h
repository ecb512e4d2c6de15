#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_actions.h"

namespace tarnu::platform {

// Desktop actions for tests: command lines and clipboard contents are set by the test; every
// request for the logs command, every clipboard write, privacy list, relaunch, elevated script
// and restart request is recorded. Elevated scripts run as plain /bin/sh; the resume entry is the
// Linux one; screenshots come from the bridge.
class FakeDesktopActions final : public DesktopActions {
 public:
  // The scripted behaviour; set before handing the fake to the code under test.
  std::string logsLine = "echo logs";
  std::string servicesLine = "echo services";
  std::string processesLine = "echo processes";
  std::string systemInfoLine = "echo system";
  std::vector<std::string> volumes;
  ClipboardRead clipboard;
  std::optional<core::Error> writeError;
  std::optional<std::string> entryPath;  // instead of the XDG autostart folder
  core::Result<std::optional<DefaultRoute>> route = std::nullopt;
  // A few keys with codes of their own, as a bridge would take them.
  KeyTable keys = {{"Enter", 0xff0d}, {"Tab", 0xff09}, {"F12", 0xffc9}, {"a", 'a'}, {"c", 'c'}};

  std::string logsCommand(int minutes) const override;
  std::string servicesCommand() const override { return servicesLine; }
  std::string processesCommand() const override { return processesLine; }
  std::string systemInfoCommand() const override { return systemInfoLine; }
  std::vector<std::string> volumeFolders() const override { return volumes; }
  core::Result<std::optional<DefaultRoute>> defaultRoute(const core::ContextPtr&) override {
    return route;
  }
  ClipboardRead readClipboard(const core::ContextPtr& ctx) override;
  std::optional<core::Error> writeClipboard(const core::ContextPtr& ctx,
                                            const std::string& text) override;
  void openPrivacySettings(const std::string& which) override;
  void relaunch(const std::string& executable) override;
  std::vector<std::string> elevatedCommand(const std::string& script) const override;
  void requestRestart(const core::ContextPtr& ctx) override;
  core::Result<std::string> resumeEntryPath(const System& system) const override;
  std::string resumeEntry(const std::string& executable,
                          const std::string& entryPath) const override;
  const KeyTable& keyCodes() const override { return keys; }
  std::vector<std::string> screenshotCommand(int) const override { return {}; }

  // The minutes of each logs command asked for, in order.
  std::vector<int> logsRequests() const;
  // Every text written to the clipboard, in order.
  std::vector<std::string> clipboardWrites() const;
  // Every privacy list opened and every executable relaunched, in order.
  std::vector<std::string> privacySettingsOpened() const;
  std::vector<std::string> relaunched() const;
  std::vector<std::string> elevatedScripts() const;
  int restartRequests() const;

 private:
  mutable std::mutex mu_;
  mutable std::vector<int> logsRequests_;
  std::vector<std::string> clipboardWrites_;
  std::vector<std::string> privacySettingsOpened_;
  std::vector<std::string> relaunched_;
  mutable std::vector<std::string> elevatedScripts_;
  int restartRequests_ = 0;
};

}  // namespace tarnu::platform
