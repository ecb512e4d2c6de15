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

std::vector<int> FakeDesktopActions::logsRequests() const {
  std::lock_guard lock(mu_);
  return logsRequests_;
}

std::vector<std::string> FakeDesktopActions::clipboardWrites() const {
  std::lock_guard lock(mu_);
  return clipboardWrites_;
}

}  // namespace tarnu::platform
