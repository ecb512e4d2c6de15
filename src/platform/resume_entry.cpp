#include "platform/resume_entry.h"

#include "version/version.h"

namespace tarnu::platform {
namespace {

constexpr const char* kNoHome = "$HOME is not defined";

std::string xmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string resumeLabel() { return std::string(version::kAppId) + ".resume"; }

core::Result<std::string> launchAgentPath(const System& system) {
  auto home = system.homeDir();
  if (!home) return core::fail(kNoHome);
  return *home + "/Library/LaunchAgents/" + resumeLabel() + ".plist";
}

std::string launchAgentPlist(const std::string& application) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key><string>" +
         resumeLabel() +
         "</string>\n"
         "  <key>ProgramArguments</key><array><string>/usr/bin/open</string><string>" +
         xmlText(application) +
         "</string></array>\n"
         "  <key>RunAtLoad</key><true/>\n"
         "</dict>\n"
         "</plist>\n";
}

std::string bundlePath(const std::string& executable) {
  auto at = executable.find(".app/");
  if (at == std::string::npos || at == 0) return executable;
  return executable.substr(0, at + 4);
}

std::string appleScriptString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

core::Result<std::string> xdgAutostartPath(const System& system) {
  auto config = system.configDir();
  if (!config) return core::fail(kNoHome);
  return *config + "/autostart/" + resumeLabel() + ".desktop";
}

std::string desktopExecArg(const std::string& arg) {
  // First the quoting of an Exec argument ...
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // "%%" is a literal percent sign, not a field code
    quoted += c;
  }
  quoted += '"';
  // ... then the escapes of a string value, which readers undo first.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string xdgAutostartEntry(const std::string& program, const std::string& entryPath) {
  // The entry removes itself before it starts the program, so it runs once even when the
  // program never gets far enough to remove it. The program goes through the shell as an
  // argument: desktops look its first word up before field codes are expanded, which would
  // fail for a path with "%" in it.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tarnu Fernwartung\n"
         "Comment=Setzt die Fernwartung nach dem Neustart fort\n"
         "Exec=/bin/sh -c " +
         desktopExecArg("rm -f \"$1\"; exec \"$0\"") + " " + desktopExecArg(program) + " " +
         desktopExecArg(entryPath) +
         "\n"
         "NoDisplay=true\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace tarnu::platform
