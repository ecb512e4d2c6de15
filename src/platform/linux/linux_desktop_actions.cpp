#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "platform/detached.h"
#include "platform/linux/linux.h"
#include "platform/resume_entry.h"

namespace tarnu::platform {
namespace {

// xclip and wl-copy fork a server that keeps the clipboard alive, and that server keeps the
// standard output and error it inherited. Given our pipe, it would hold runProcess until the
// context ends and then be killed with the group, taking the clipboard along. So the copier
// writes to /dev/null and to a private temporary file, whose text (why the copier failed to
// start) is passed on once it has handed over to its server.
constexpr const char* kDetachedCopy =
    "err=$(mktemp) || exit 1; \"$0\" \"$@\" >/dev/null 2>\"$err\"; status=$?; cat \"$err\"; "
    "rm -f \"$err\"; exit $status";

// What the paste commands say when the clipboard is empty or holds no text: xclip "Error: target
// STRING not available", wl-paste "No selection" (newer: "Nothing is copied") or "No suitable
// type of content copied".
bool holdsNoText(std::string_view error) {
  const bool xclipNoTarget =
      error.find("Error: target ") != std::string_view::npos && error.ends_with(" not available");
  return xclipNoTarget || error.ends_with("No selection") || error.ends_with("Nothing is copied") ||
         error.ends_with("No suitable type of content copied");
}

// The kernel's IPv4 routing table: one row per route, addresses as the hex of their 32 bits.
constexpr const char* kRouteTable = "/proc/net/route";
constexpr unsigned kRouteUp = 0x1;  // RTF_UP

// A column of /proc/net/route as the number it spells in hex; nothing when it is none.
std::optional<std::uint32_t> hexColumn(const std::string& text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool onWayland() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display && *display;
}

// The clipboard tools are not part of every desktop (the package only recommends them): a
// missing one is named with the package that brings it.
std::optional<core::Error> missingClipboardTool(const std::string& tool) {
  if (core::lookPath(tool)) return std::nullopt;
  const char* package = onWayland() ? "wl-clipboard" : "xclip";
  return core::Error{"clipboard: " + tool + " is not installed (package " + package + ")"};
}

// The keys as X keysyms: the named keys from the 0xff00 block, and every character key of the US
// layout as its own Latin-1 keysym, which equals its code.
const KeyTable& x11KeySyms() {
  static const KeyTable table = [] {
    KeyTable t = {
        {"Enter", 0xff0d},     {"Tab", 0xff09},      {" ", 0x0020},         {"Backspace", 0xff08},
        {"Escape", 0xff1b},    {"Delete", 0xffff},   {"Home", 0xff50},      {"End", 0xff57},
        {"PageUp", 0xff55},    {"PageDown", 0xff56}, {"ArrowLeft", 0xff51}, {"ArrowRight", 0xff53},
        {"ArrowDown", 0xff54}, {"ArrowUp", 0xff52},
    };
    for (int i = 0; i < 12; ++i) {
      t["F" + std::to_string(i + 1)] = static_cast<KeyCode>(0xffbe + i);  // XK_F1 …
    }
    for (char c : std::string_view("abcdefghijklmnopqrstuvwxyz0123456789`-=[]\\;',./")) {
      t[std::string(1, c)] = static_cast<unsigned char>(c);
    }
    return t;
  }();
  return table;
}

class LinuxDesktopActions final : public DesktopActions {
 public:
  LinuxDesktopActions(std::string userName, std::string elevatedHelper)
      : userName_(std::move(userName)), elevatedHelper_(std::move(elevatedHelper)) {}

  std::string logsCommand(int minutes) const override {
    return "if command -v journalctl >/dev/null 2>&1; then journalctl --no-pager --since \"-" +
           std::to_string(minutes) +
           "min\" -p err 2>&1 | tail -300; else echo \"journalctl not found: this system keeps "
           "no journal\"; exit 127; fi";
  }

  std::string servicesCommand() const override {
    return "systemctl list-units --type=service --all --no-pager";
  }

  std::string processesCommand() const override { return "ps aux --sort=-%cpu | head -60"; }

  std::string systemInfoCommand() const override {
    // Virtual machines and containers often have no DMI table; that is no failure.
    return "cat /etc/os-release; uname -a; uptime; echo; df -h /; echo; free -h; "
           "cat /sys/class/dmi/id/product_name 2>/dev/null || echo \"model unknown\"";
  }

  // Removable media are mounted below /media/$USER by the desktop and by hand below /mnt.
  std::vector<std::string> volumeFolders() const override {
    if (userName_.empty()) return {"/mnt"};
    return {"/media/" + userName_, "/mnt"};
  }

  core::Result<std::optional<DefaultRoute>> defaultRoute(const core::ContextPtr&) override {
    auto table = core::readWholeFile(kRouteTable);
    if (!table) return std::unexpected(table.error());
    return defaultRouteOfProcNetRoute(*table);
  }

  ClipboardRead readClipboard(const core::ContextPtr& ctx) override {
    if (auto missing = missingClipboardTool(onWayland() ? "wl-paste" : "xclip")) {
      return {"", std::move(missing)};
    }
    auto read = onWayland() ? runPaste(ctx, {"wl-paste", "--no-newline", "--type", "text"})
                            : runPaste(ctx, {"xclip", "-selection", "clipboard", "-o"});
    // A clipboard that holds no text reads as the empty text, not as a failure.
    if (read.error && holdsNoText(read.error->message)) return {};
    return read;
  }

  std::optional<core::Error> writeClipboard(const core::ContextPtr& ctx,
                                            const std::string& text) override {
    if (auto missing = missingClipboardTool(onWayland() ? "wl-copy" : "xclip")) return missing;
    std::vector<std::string> argv = {"/bin/sh", "-c", kDetachedCopy};
    if (onWayland()) {
      argv.insert(argv.end(), {"wl-copy", "--type", "text/plain;charset=utf-8"});
    } else {
      argv.insert(argv.end(), {"xclip", "-selection", "clipboard"});
    }
    auto result = core::runProcess(ctx, argv, text);
    auto error = commandError(result);
    std::string_view said = result.output;
    while (!said.empty() && said.back() == '\n') said.remove_suffix(1);
    if (error && !said.empty()) error->message += ": " + std::string(said);
    return error;
  }

  // X11 asks nobody for screen recording or input control: there is no list to open.
  void openPrivacySettings(const std::string&) override {}

  void relaunch(const std::string& executable) override {
    (void)startDetached({"/bin/sh", "-c", "sleep 1; exec " + shellQuote(executable)});
  }

  // pkexec shows the desktop's own authentication dialog; the script travels as an argument,
  // so nothing needs quoting. As root it is out of the agent's reach: the helper in between ends
  // it once the agent closes its pipe.
  std::vector<std::string> elevatedCommand(const std::string& script) const override {
    return {"pkexec", elevatedHelper_, "/bin/sh", "-c", script};
  }

  void requestRestart(const core::ContextPtr& ctx) override {
    (void)core::runProcess(ctx, {"systemctl", "reboot"});
  }

  core::Result<std::string> resumeEntryPath(const System& system) const override {
    return xdgAutostartPath(system);
  }
  std::string resumeEntry(const std::string& executable,
                          const std::string& entryPath) const override {
    return xdgAutostartEntry(executable, entryPath);
  }

  // X11 and Wayland bridges alike take keysyms.
  const KeyTable& keyCodes() const override { return x11KeySyms(); }
  // The bridge grabs a single screenshot from its own capture.
  std::vector<std::string> screenshotCommand(int) const override { return {}; }

 private:
  std::string userName_;
  std::string elevatedHelper_;
};

}  // namespace

std::optional<DefaultRoute> defaultRouteOfProcNetRoute(std::string_view table) {
  std::istringstream rows{std::string(table)};
  std::string row;
  std::getline(rows, row);  // the column names
  std::optional<DefaultRoute> best;
  std::uint32_t bestMetric = 0;
  while (std::getline(rows, row)) {
    std::istringstream columns(row);
    std::vector<std::string> cell;
    for (std::string word; columns >> word;) cell.push_back(word);
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (cell.size() < 8) continue;
    auto destination = hexColumn(cell[1]), gateway = hexColumn(cell[2]), flags = hexColumn(cell[3]),
         mask = hexColumn(cell[7]);
    std::uint32_t metric = 0;
    auto [end, ec] = std::from_chars(cell[6].data(), cell[6].data() + cell[6].size(), metric);
    if (!destination || !gateway || !flags || !mask || ec != std::errc()) continue;
    if (*destination != 0 || *mask != 0 || (*flags & kRouteUp) == 0) continue;
    if (best && metric >= bestMetric) continue;
    // The column is the address's 32 bits as they lie in memory, which is network order.
    in_addr address{};
    std::memcpy(&address, &*gateway, sizeof address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    best = DefaultRoute{*gateway == 0 ? "" : text, cell[0]};
    bestMetric = metric;
  }
  return best;
}

std::shared_ptr<DesktopActions> linuxDesktopActions(std::string userName,
                                                    std::string elevatedHelper) {
  if (elevatedHelper.empty()) {
    // Beside the program, in the installation folder as in the build tree. Never looked up in
    // PATH: it runs as root.
    const std::string program = linuxSystem()->executablePath();
    elevatedHelper = program.substr(0, program.rfind('/') + 1) + kElevatedHelperName;
  }
  return std::make_shared<LinuxDesktopActions>(std::move(userName), std::move(elevatedHelper));
}

}  // namespace tarnu::platform
