#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/process.h"
#include "platform/bridge.h"
#include "platform/system.h"

namespace tarnu::platform {

// What the clipboard held, or the output so far and why reading it failed.
struct ClipboardRead {
  std::string text;
  std::optional<core::Error> error;
};

// The IPv4 default route: where it leads and through which interface. The gateway is empty for a
// route straight onto the interface's link (a point-to-point tunnel).
struct DefaultRoute {
  std::string gateway;
  std::string interface;
  bool operator==(const DefaultRoute&) const = default;
};

// The key names of the supporter's key events and the codes the bridge posts for them.
using KeyTable = std::map<std::string, KeyCode>;

// Everything the agent does differently per operating system. The diagnostic command lines are
// run by the caller through /bin/sh; the other operations run their commands bound to `ctx`, so
// they are killed with their process group when it ends.
class DesktopActions {
 public:
  virtual ~DesktopActions() = default;

  // Error entries of the system log of the last `minutes` minutes, the last 300 lines.
  virtual std::string logsCommand(int minutes) const = 0;
  virtual std::string servicesCommand() const = 0;
  // The process table ordered by processor use, header line included, at most 60 lines.
  virtual std::string processesCommand() const = 0;
  // Operating system, kernel, uptime, disk, memory and machine model.
  virtual std::string systemInfoCommand() const = 0;
  // Folders whose entries are mounted volumes, offered as starting points for browsing.
  virtual std::vector<std::string> volumeFolders() const = 0;
  // The default route; nothing when there is none.
  virtual core::Result<std::optional<DefaultRoute>> defaultRoute(const core::ContextPtr& ctx) = 0;

  virtual ClipboardRead readClipboard(const core::ContextPtr& ctx) = 0;
  virtual std::optional<core::Error> writeClipboard(const core::ContextPtr& ctx,
                                                    const std::string& text) = 0;

  // Opens the system's settings on its privacy list for "control" (accessibility) or, for any
  // other kind, screen recording; nothing where the system has no such list. Not waited for;
  // failures are ignored.
  virtual void openPrivacySettings(const std::string& which) = 0;
  // Starts the program at `executable` again a second from now, in a session of its own, so
  // that this process can end first. Not waited for; failures are ignored.
  virtual void relaunch(const std::string& executable) = 0;

  // The command that runs `script` through /bin/sh with administrator rights, after the
  // system's own authentication dialog. The script is handed over unchanged.
  virtual std::vector<std::string> elevatedCommand(const std::string& script) const = 0;
  // Asks the system to restart; waits for the request to end and ignores its outcome.
  virtual void requestRestart(const core::ContextPtr& ctx) = 0;

  // The entry that starts the agent once at the next login: where it lives, and its text for
  // the program running as `executable` (on macOS the bundle around it is opened).
  virtual core::Result<std::string> resumeEntryPath(const System& system) const = 0;
  virtual std::string resumeEntry(const std::string& executable,
                                  const std::string& entryPath) const = 0;

  // The 73 key names and the codes this system's bridge takes for them (Bridge::trnKey).
  virtual const KeyTable& keyCodes() const = 0;
  // The command that writes a JPEG of display number `display` (0 for the main one) to the path
  // appended as its last argument, where a program takes single screenshots; empty where the
  // bridge grabs them from its capture.
  virtual std::vector<std::string> screenshotCommand(int display) const = 0;
};

// The program that runs elevated scripts on Linux and ends them when the agent lets go.
inline constexpr const char* kElevatedHelperName = "tarnu-elevated";

// text as one word for /bin/sh: in single quotes, each "'" written as '\''.
std::string shellQuote(const std::string& text);

// The error of a command that ran to its end: its start failure, "exit status N" for a failure
// status, or "killed by a signal".
std::optional<core::Error> commandError(const core::ProcessResult& result);

// Runs a paste command with its standard error kept apart: the text is its standard output only;
// what it said on standard error is added to the error when it failed.
ClipboardRead runPaste(const core::ContextPtr& ctx, const std::vector<std::string>& argv);

}  // namespace tarnu::platform
