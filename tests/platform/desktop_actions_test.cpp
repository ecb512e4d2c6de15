#include "platform/desktop_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/darwin/darwin.h"
#include "platform/linux/linux.h"
#include "support/scoped.h"

namespace tarnu::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

core::ProcessResult sh(const std::string& command) {
  return core::runProcess(core::Context::withTimeout(core::Context::background(), 60s),
                          {"/bin/sh", "-c", command});
}

// Stand-in commands: PATH holds only a temporary folder of scripts and chosen real tools.
class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(dir_ + "/bin"); }

  void script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/bin/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  void realTool(const std::string& name) {
    fs::create_symlink("/usr/bin/" + name, dir_ + "/bin/" + name);
  }
  // A stand-in that writes its arguments to <name>.args and prints `count` numbered lines.
  void chatty(const std::string& name, int count) {
    script(name, "echo \"$*\" > '" + dir_ + "/" + name + ".args'\ni=0\nwhile [ $i -lt " +
                     std::to_string(count) + " ]; do i=$((i+1)); echo \"line $i\"; done");
  }
  std::string argsOf(const std::string& name) { return readAll(dir_ + "/" + name + ".args"); }

  testing::TempDir tmp_{"tarnu-standin"};
  const std::string dir_ = tmp_.path();
  testing::ScopedEnv path_{"PATH", dir_ + "/bin"};
};

// Waits for a file a detached stand-in writes; its text, or "" after the deadline.
std::string awaitFile(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return readAll(path);
}

TEST_F(StandInTest, DarwinOpenPrivacyOpensTheListOfEachKind) {
  struct Case {
    std::string which;
    std::string anchor;
  };
  std::vector<Case> cases = {{"control", "Privacy_Accessibility"},
                             {"screen", "Privacy_ScreenCapture"},
                             {"anything", "Privacy_ScreenCapture"}};
  auto actions = darwinDesktopActions();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].which);
    std::string out = dir_ + "/open" + std::to_string(i);
    // Written under a temporary name and moved, so the test never reads half a line.
    script("open", "printf '%s\\n' \"$#\" \"$@\" > '" + out + ".tmp' && /bin/mv '" + out +
                       ".tmp' '" + out + "'");
    actions->openPrivacySettings(cases[i].which);
    EXPECT_EQ(awaitFile(out), "1\nx-apple.systempreferences:com.apple.preference.security?" +
                                  cases[i].anchor + "\n");
  }
}

TEST_F(StandInTest, DarwinRelaunchOpensTheBundleAnew) {
  struct Case {
    std::string executable;
    std::string opened;
  };
  std::vector<Case> cases = {
      {"/Applications/Tarnu's Helfer.app/Contents/MacOS/tarnu-fernwartung",
       "/Applications/Tarnu's Helfer.app"},
      {"/opt/tarnu/tarnu-fernwartung", "/opt/tarnu/tarnu-fernwartung"},
      {".app/tarnu-fernwartung", ".app/tarnu-fernwartung"},
  };
  realTool("sleep");
  auto actions = darwinDesktopActions();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].executable);
    std::string out = dir_ + "/relaunch" + std::to_string(i);
    script("open", "printf '%s\\n' \"$#\" \"$@\" > '" + out + ".tmp' && /bin/mv '" + out +
                       ".tmp' '" + out + "'");
    actions->relaunch(cases[i].executable);
    EXPECT_EQ(awaitFile(out), "2\n-n\n" + cases[i].opened + "\n");
  }
}

TEST_F(StandInTest, LinuxRelaunchStartsTheExecutableAgain) {
  realTool("sleep");
  fs::create_directory(dir_ + "/it's here");
  std::string exe = dir_ + "/it's here/tarnu-fernwartung";
  std::string out = dir_ + "/started";
  std::ofstream(exe) << "#!/bin/sh\necho \"$#\" > '" << out << ".tmp' && /bin/mv '" << out
                     << ".tmp' '" << out << "'\n";
  fs::permissions(exe, fs::perms::owner_all);
  linuxDesktopActions("tester")->relaunch(exe);
  EXPECT_EQ(awaitFile(out), "0\n");
}

TEST_F(StandInTest, DarwinClipboardRoundTripThroughPbcopyAndPbpaste) {
  script("pbcopy", "/bin/cat > '" + dir_ + "/clip'");
  script("pbpaste", "/bin/cat '" + dir_ + "/clip'");
  auto actions = darwinDesktopActions();
  auto ctx = core::Context::withTimeout(core::Context::background(), 30s);
  for (const std::string& text :
       std::vector<std::string>{"grüße\nzweite Zeile", std::string(200000, 'x'), ""}) {
    EXPECT_FALSE(actions->writeClipboard(ctx, text));
    EXPECT_EQ(readAll(dir_ + "/clip"), text);
    auto read = actions->readClipboard(ctx);
    EXPECT_FALSE(read.error);
    EXPECT_EQ(read.text, text);
  }
}

TEST_F(StandInTest, DarwinClipboardFailures) {
  auto actions = darwinDesktopActions();
  auto ctx = core::Context::withTimeout(core::Context::background(), 30s);

  auto missing = actions->readClipboard(ctx);
  ASSERT_TRUE(missing.error);
  EXPECT_THAT(missing.error->message, HasSubstr("\"pbpaste\": executable file not found"));
  auto missingCopy = actions->writeClipboard(ctx, "x");
  ASSERT_TRUE(missingCopy);
  EXPECT_THAT(missingCopy->message, HasSubstr("\"pbcopy\": executable file not found"));

  script("pbpaste", "echo partial; exit 2");
  script("pbcopy", "exit 4");
  auto failed = actions->readClipboard(ctx);
  EXPECT_EQ(failed.text, "partial\n");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message, "exit status 2");
  auto failedCopy = actions->writeClipboard(ctx, "x");
  ASSERT_TRUE(failedCopy);
  EXPECT_EQ(failedCopy->message, "exit status 4");
}

TEST_F(StandInTest, LinuxClipboardWithoutItsToolNamesThePackageThatBringsIt) {
  struct Case {
    std::string wayland;  // WAYLAND_DISPLAY
    std::string readError, writeError;
  };
  for (const auto& c : {
           Case{"", "clipboard: xclip is not installed (package xclip)",
                "clipboard: xclip is not installed (package xclip)"},
           Case{"wl", "clipboard: wl-paste is not installed (package wl-clipboard)",
                "clipboard: wl-copy is not installed (package wl-clipboard)"},
       }) {
    SCOPED_TRACE(c.wayland);
    testing::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    auto actions = linuxDesktopActions("tester");
    auto ctx = core::Context::withTimeout(core::Context::background(), 30s);
    auto read = actions->readClipboard(ctx);
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->message, c.readError);
    auto written = actions->writeClipboard(ctx, "x");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->message, c.writeError);
  }
}

TEST_F(StandInTest, DarwinClipboardReadEndsWithItsContext) {
  script("pbpaste", "echo part; exec /bin/sleep 100");
  auto ctx = core::Context::withTimeout(core::Context::background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto read = darwinDesktopActions()->readClipboard(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(read.text, "part\n");
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->message, "timeout");
}

TEST_F(StandInTest, ClipboardReadIsStandardOutputOnlyWithStandardErrorInTheError) {
  struct Case {
    std::string wayland;  // WAYLAND_DISPLAY; the darwin actions ignore it
    std::string pasteBody;
    std::string text;
    std::optional<std::string> error;
  };
  // The Linux cases run a stand-in wl-paste, the darwin ones a stand-in pbpaste.
  for (const auto& c : {
           Case{"", "printf text; echo noise >&2", "text", std::nullopt},
           Case{"", "printf part; echo 'cannot read' >&2; exit 2", "part",
                "exit status 2: cannot read"},
           Case{"wl", "printf text; echo noise >&2", "text", std::nullopt},
           Case{"wl", "echo 'Failed to connect to a Wayland server' >&2; exit 1", "",
                "exit status 1: Failed to connect to a Wayland server"},
           // An empty clipboard, or one without text, is empty text as on the Mac.
           Case{"wl", "echo 'No selection' >&2; exit 1", "", std::nullopt},
           Case{"wl", "echo 'Nothing is copied' >&2; exit 1", "", std::nullopt},
           Case{"wl", "echo 'No suitable type of content copied' >&2; exit 1", "", std::nullopt},
       }) {
    SCOPED_TRACE(c.wayland + ": " + c.pasteBody);
    testing::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    script(c.wayland.empty() ? "pbpaste" : "wl-paste", c.pasteBody);
    auto actions = c.wayland.empty() ? darwinDesktopActions() : linuxDesktopActions("tester");
    auto read =
        actions->readClipboard(core::Context::withTimeout(core::Context::background(), 30s));
    EXPECT_EQ(read.text, c.text);
    EXPECT_EQ(read.error ? std::optional(read.error->message) : std::nullopt, c.error);
  }
}

TEST_F(StandInTest, DarwinLogsAsksForTheWindowAndKeepsTheLast300Lines) {
  chatty("log", 400);
  realTool("tail");
  auto r = sh(darwinDesktopActions()->logsCommand(45));
  EXPECT_EQ(r.exitStatus, 0);
  auto got = lines(r.output);
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(got.front(), "line 101");
  EXPECT_EQ(got.back(), "line 400");
  EXPECT_EQ(argsOf("log"),
            "show --last 45m --style compact --predicate messageType == error OR messageType == "
            "fault\n");
}

TEST_F(StandInTest, DarwinServicesProcessesAndSystemReport) {
  auto actions = darwinDesktopActions();
  chatty("launchctl", 3);
  EXPECT_EQ(sh(actions->servicesCommand()).output, "line 1\nline 2\nline 3\n");
  EXPECT_EQ(argsOf("launchctl"), "list\n");

  chatty("ps", 100);
  realTool("head");
  auto processes = lines(sh(actions->processesCommand()).output);
  ASSERT_EQ(processes.size(), 60u);
  EXPECT_EQ(processes.back(), "line 60");
  EXPECT_EQ(argsOf("ps"), "aux -r\n");

  for (const char* name : {"sw_vers", "uname", "uptime", "df", "sysctl"}) {
    script(name, std::string("echo \"") + name + " $*\"");
  }
  EXPECT_EQ(sh(actions->systemInfoCommand()).output,
            "sw_vers \nuname -a\nuptime \n\ndf -h /\n\nsysctl -n hw.memsize hw.model\n");
}

TEST_F(StandInTest, LinuxLogsAsksTheJournalForErrorsAndKeepsTheLast300Lines) {
  chatty("journalctl", 400);
  realTool("tail");
  auto r = sh(linuxDesktopActions("tester")->logsCommand(45));
  EXPECT_EQ(r.exitStatus, 0);
  auto got = lines(r.output);
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(got.front(), "line 101");
  EXPECT_EQ(got.back(), "line 400");
  EXPECT_EQ(argsOf("journalctl"), "--no-pager --since -45min -p err\n");
}

TEST_F(StandInTest, LinuxLogsWithoutJournalctlSaysSoThroughItsExitStatus) {
  realTool("tail");
  auto r = sh(linuxDesktopActions("tester")->logsCommand(30));
  EXPECT_EQ(r.output, "journalctl not found: this system keeps no journal\n");
  EXPECT_EQ(r.exitStatus, 127);
}

// The %CPU column (third) of `ps aux` lines after the header.
std::vector<double> cpuColumn(const std::vector<std::string>& table) {
  std::vector<double> out;
  for (std::size_t i = 1; i < table.size(); ++i) {
    std::istringstream fields(table[i]);
    std::string user, pid;
    double cpu = -1;
    fields >> user >> pid >> cpu;
    out.push_back(cpu);
  }
  return out;
}

TEST(LinuxCommands, ProcessesListsTheBusiestFirstWithHeader) {
  auto command = linuxDesktopActions("tester")->processesCommand();
  auto r = sh(command);
  EXPECT_EQ(r.exitStatus, 0);
  auto table = lines(r.output);
  ASSERT_GE(table.size(), 2u);
  EXPECT_LE(table.size(), 60u);
  EXPECT_THAT(table[0], StartsWith("USER "));
  EXPECT_THAT(table[0], HasSubstr("%CPU"));
  // ps works out a young process's share once to sort and again to print it, a moment later, so
  // neighbours may trade places by a fraction of a point; any further is out of order.
  auto cpu = cpuColumn(table);
  for (std::size_t i = 1; i < cpu.size(); ++i) {
    EXPECT_LE(cpu[i], cpu[i - 1] + 1.0) << "line " << i + 1 << " of\n" << r.output;
  }
}

TEST(LinuxCommands, ProcessesStopsAt60Lines) {
  // 70 extra processes, ended with their group once the table is taken.
  auto command = "for i in $(seq 70); do sleep 60 & done; " +
                 linuxDesktopActions("tester")->processesCommand() + "; kill 0";
  auto table = lines(sh(command).output);
  ASSERT_EQ(table.size(), 60u);
  EXPECT_THAT(table[0], StartsWith("USER "));
}

TEST(DefaultRoute, ProcNetRouteRows) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* what;
    std::string rows;
    std::optional<DefaultRoute> route;
  };
  for (const auto& c : std::vector<Case>{
           {"gateway in network order",
            "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
            "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
            DefaultRoute{"192.168.1.1", "eth0"}},
           {"lowest metric wins",
            "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
            "eth0\t00000000\tFE01A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
            "tun0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n",
            DefaultRoute{"", "tun0"}},
           {"a route that is down is none",
            "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", std::nullopt},
           {"only the link", "lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n",
            std::nullopt},
           {"cut and unreadable rows are skipped",
            "eth0\t00000000\n"
            "eth0\t00000000\tzz01A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
            std::nullopt},
           {"no rows", "", std::nullopt},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(defaultRouteOfProcNetRoute(header + c.rows), c.route);
  }
}

TEST(DefaultRoute, RouteGetOutput) {
  EXPECT_EQ(defaultRouteOfRouteGet("   route to: default\n"
                                   "destination: default\n"
                                   "       mask: default\n"
                                   "    gateway: 192.168.178.1\n"
                                   "  interface: en0\n"
                                   "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"),
            (DefaultRoute{"192.168.178.1", "en0"}));
  EXPECT_EQ(defaultRouteOfRouteGet("   route to: default\n  interface: utun3\n"),
            (DefaultRoute{"", "utun3"}));
  EXPECT_EQ(defaultRouteOfRouteGet("route: writing to routing socket: not in table\n"),
            std::nullopt);
}

TEST_F(StandInTest, DarwinDefaultRouteAsksRouteForTheDefault) {
  script("route", "echo \"$*\" > '" + dir_ +
                      "/route.args'\n"
                      "printf '    gateway: 10.1.2.3\\n  interface: en1\\n'");
  auto route = darwinDesktopActions()->defaultRoute(core::Context::background());
  ASSERT_TRUE(route) << route.error().message;
  EXPECT_EQ(*route, (DefaultRoute{"10.1.2.3", "en1"}));
  EXPECT_EQ(argsOf("route"), "-n get default\n");

  script("route", "echo 'route: writing to routing socket: not in table'; exit 1");
  route = darwinDesktopActions()->defaultRoute(core::Context::background());
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, std::nullopt);
}

TEST(DefaultRoute, LinuxReadsTheKernelTableOfThisMachine) {
  auto route = linuxDesktopActions("nobody")->defaultRoute(core::Context::background());
  ASSERT_TRUE(route) << route.error().message;
  std::ifstream table("/proc/net/route");
  std::ostringstream text;
  text << table.rdbuf();
  EXPECT_EQ(*route, defaultRouteOfProcNetRoute(text.str()));
}

TEST(DesktopActions, CommandErrorWording) {
  struct Case {
    core::ProcessResult result;
    std::optional<std::string> error;
  };
  for (const auto& c : {
           Case{{"out", 0, std::nullopt}, std::nullopt},
           Case{{"out", 3, std::nullopt}, "exit status 3"},
           Case{{"", -1, std::nullopt}, "killed by a signal"},
           Case{{"", 0, core::Error{"fork/exec /x: permission denied"}},
                "fork/exec /x: permission denied"},
       }) {
    auto error = commandError(c.result);
    EXPECT_EQ(error ? std::optional(error->message) : std::nullopt, c.error);
  }
}

// The key tables live with each system's actions; the supporter's page sends the same names to
// both.
TEST(KeyTables, BothSystemsHoldTheSameSeventyThreeNames) {
  const KeyTable& mac = darwinDesktopActions()->keyCodes();
  const KeyTable& x11 = linuxDesktopActions("tester")->keyCodes();
  ASSERT_EQ(mac.size(), 73u);
  ASSERT_EQ(x11.size(), 73u);
  for (const auto& [name, code] : mac) EXPECT_TRUE(x11.contains(name)) << name;
  EXPECT_EQ(mac.at("Backspace"), 51u);
  EXPECT_EQ(mac.at("Delete"), 117u);
  EXPECT_EQ(mac.at("c"), 8u);
  EXPECT_EQ(mac.at("`"), 50u);
  EXPECT_EQ(x11.at("Enter"), 0xff0du);      // XK_Return
  EXPECT_EQ(x11.at("Backspace"), 0xff08u);  // XK_BackSpace
  EXPECT_EQ(x11.at("Delete"), 0xffffu);     // XK_Delete
  EXPECT_EQ(x11.at("F12"), 0xffc9u);        // XK_F12
  EXPECT_EQ(x11.at(";"), static_cast<KeyCode>(';'));
  EXPECT_EQ(x11.at("\\"), static_cast<KeyCode>('\\'));
}

TEST(Screenshots, DarwinRunsScreencaptureCountingFromOneLinuxAsksTheBridge) {
  EXPECT_EQ(darwinDesktopActions()->screenshotCommand(1),
            (std::vector<std::string>{"screencapture", "-x", "-D", "2", "-t", "jpg"}));
  EXPECT_EQ(darwinDesktopActions()->screenshotCommand(0)[3], "1");
  EXPECT_TRUE(linuxDesktopActions("tester")->screenshotCommand(0).empty());
}

}  // namespace
}  // namespace tarnu::platform
