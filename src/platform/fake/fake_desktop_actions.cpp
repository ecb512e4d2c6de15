#include "platform/fake/fake_desktop_actions.h"

namespace tarnu::platform {

std::string FakeDesktopActions::logsCommand(int minutes) const {
  std::lock_guard lock(mu_);
  logsRequests_.push_back(minutes);
  return logsLine;
}

ClipboardRead FakeDesktopActions::readClipboard(const core::ContextPtr&) { return clipboard; }

std::optional<core::Error> FakeDesktopActions::writeClipboard(const core::ContextPtr&,
                                                              const std::string& text) {
  std::lock_guard lock(mu_);
  clipboardWrites_.push_back(text);
  return writeError;
}

void FakeDesktopActions::openPrivacySettings(const std::string& which) {
  std::lock_guard lock(mu_);
  privacySettingsOpened_.push_back(which);
}

void FakeDesktopActions::relaunch(const std::string& executable) {
  std::lock_guard lock(mu_);
  relaunched_.push_back(executable);
}

std::vector<std::string> FakeDesktopActions::privacySettingsOpened() const {
  std::lock_guard lock(mu_);
  return privacySettingsOpened_;
}

std::vector<std::string> FakeDesktopActions::relaunched() const {
  std::lock_guard lock(mu_);
  return relaunched_;
}

std::vector<int> FakeDesktopActions::logsRequests() const {
  std::lock_guard lock(mu_);
  return logsRequests_;
}

std::vector<std::string> FakeDesktopActions::clipboardWrites() const {
  std::lock_guard lock(mu_);
  return clipboardWrites_;
}

}  // namespace tarnu::platform
