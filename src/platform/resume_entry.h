#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "platform/system.h"

namespace tarnu::platform {

// The text forms of the entries that reopen the agent once at the next login, and of the
// elevated shell command. Pure functions, so each format is tested on its own.

// The build's reverse-DNS identifier prefix followed by ".resume".
std::string resumeLabel();

// darwin: ~/Library/LaunchAgents/<label>.plist, an XML property list running /usr/bin/open.
core::Result<std::string> launchAgentPath(const System& system);
std::string launchAgentPlist(const std::string& application);
// The application bundle when the executable lies inside one (cut right after the first ".app"
// that is followed by "/" and is not at the very start), else the executable itself.
std::string bundlePath(const std::string& executable);
// text as an AppleScript string literal: in double quotes, with backslashes and double quotes
// escaped by a backslash.
std::string appleScriptString(const std::string& text);

// Linux: $XDG_CONFIG_HOME/autostart/<label>.desktop, an XDG autostart entry that removes itself
// and then starts the program.
core::Result<std::string> xdgAutostartPath(const System& system);
std::string xdgAutostartEntry(const std::string& program, const std::string& entryPath);
// One argument of an Exec line, quoted so that any text (blanks, quotes, "$", "%", "\") reaches
// the program unchanged: the quoting rules of Exec, then the escapes of a string value.
std::string desktopExecArg(const std::string& arg);

}  // namespace tarnu::platform
