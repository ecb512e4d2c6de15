/*
 * Requests that would act on the desktop are only noted in lists or a counter, and answers come
 * from what the test scripted. The recording methods and the getters take the same mutex, and the
 * getters return copies, so a test can look at the records while other threads still add to them.
 * The scripted fields have no such protection: some are read outside the lock.
 */
#include "support/platform_fake/fake_desktop_actions.h"

#include "platform/resume_entry.h"

namespace tarnu::platform {

std::string FakeDesktopActions::logsCommand(int minutes) const {
  std::lock_guard lock(mu_);
  logsRequests_.push_back(minutes);
  return logsLine;
}

ClipboardRead FakeDesktopActions::readClipboard(const core::ContextPtr&) { return clipboard; }

// The text is recorded even when writeError makes the call fail, and `clipboard` stays as
// scripted, so a later read does not return what was written.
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

// The script stays one argument after -c, so it needs no extra quoting.
std::vector<std::string> FakeDesktopActions::elevatedCommand(const std::string& script) const {
  std::lock_guard lock(mu_);
  elevatedScripts_.push_back(script);
  return {"/bin/sh", "-c", script};
}

void FakeDesktopActions::requestRestart(const core::ContextPtr&) {
  std::lock_guard lock(mu_);
  ++restartRequests_;
}

// A scripted path wins and `system` is then not consulted.
core::Result<std::string> FakeDesktopActions::resumeEntryPath(const System& system) const {
  if (entryPath) return *entryPath;
  return xdgAutostartPath(system);
}

// The parameter hides the member entryPath, so the caller's path is used here, not the scripted
// one.
std::string FakeDesktopActions::resumeEntry(const std::string& executable,
                                            const std::string& entryPath) const {
  return xdgAutostartEntry(executable, entryPath);
}

std::vector<std::string> FakeDesktopActions::elevatedScripts() const {
  std::lock_guard lock(mu_);
  return elevatedScripts_;
}

int FakeDesktopActions::restartRequests() const {
  std::lock_guard lock(mu_);
  return restartRequests_;
}

}  // namespace tarnu::platform
