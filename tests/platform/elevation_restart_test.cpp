// Elevated scripts, restart requests and the resume entry of the Linux and macOS actions, run
// against stand-in commands that record their arguments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/darwin/darwin.h"
#include "platform/desktop_actions.h"
#include "platform/linux/linux.h"
#include "platform/resume_entry.h"
#include "support/platform_fake/fake_system.h"
#include "support/scoped.h"
#include "version/version.h"

namespace tarnu::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

// The text of an AppleScript string literal, read the way AppleScript reads it.
std::optional<std::string> appleScriptLiteral(std::string_view source, std::size_t& pos) {
  if (pos >= source.size() || source[pos] != '"') return std::nullopt;
  std::string out;
  for (++pos; pos < source.size(); ++pos) {
    char c = source[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c == '\\' && ++pos < source.size()) c = source[pos];
    out += c;
  }
  return std::nullopt;
}

// Whether pid has ended and only waits to be reaped.
bool isZombie(pid_t pid) {
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

const std::string kAwkwardScript =
    "printf '%s\\n' \"quoted \\\"inner\\\" text\" 'single \\ back\\\\slash' "
    "\"$((1+1)) dollar\"\n"
    "echo \"tab\there\" # a comment with \"quotes\"";
const std::string kAwkwardOutput =
    "quoted \"inner\" text\nsingle \\ back\\\\slash\n2 dollar\ntab\there\n";

// PATH holds only a folder of stand-in scripts; each records its arguments, NUL-separated.
class StandIns : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(dir_ + "/bin"); }

  void standIn(const std::string& name, const std::string& then = "") {
    const std::string path = dir_ + "/bin/" + name;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << dir_
                        << "/" << name << ".args'\n"
                        << then << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  std::vector<std::string> argsOf(const std::string& name) {
    return splitNul(readAll(dir_ + "/" + name + ".args"));
  }
  core::ProcessResult run(const std::vector<std::string>& argv) {
    return core::runProcess(core::Context::withTimeout(core::Context::background(), 30s), argv);
  }

  testing::TempDir tmp_{"tarnu-elevation"};
  const std::string dir_ = tmp_.path();
  testing::ScopedEnv path_{"PATH", dir_ + "/bin"};
};

TEST_F(StandIns, LinuxElevationHandsTheScriptToPkexecUnchanged) {
  standIn("pkexec", "exec \"$@\"");
  auto argv = linuxDesktopActions("tester", TARNU_ELEVATED_HELPER)->elevatedCommand(kAwkwardScript);
  auto result = run(argv);
  EXPECT_EQ(argsOf("pkexec"),
            (std::vector<std::string>{TARNU_ELEVATED_HELPER, "/bin/sh", "-c", kAwkwardScript}));
  EXPECT_EQ(result.output, kAwkwardOutput);
  EXPECT_EQ(result.exitStatus, 0);
}

TEST(LinuxElevation, TheHelperIsTakenFromBesideTheProgramNeverFromPath) {
  const std::string program = linuxSystem()->executablePath();
  auto argv = linuxDesktopActions("tester")->elevatedCommand("id");
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[0], "pkexec");
  EXPECT_EQ(argv[1], program.substr(0, program.rfind('/')) + "/tarnu-elevated");
}

TEST_F(StandIns, TheHelperPassesTheScriptsStatusOn) {
  standIn("pkexec", "exec \"$@\"");
  struct Case {
    const char* script;
    int exit;
  };
  for (const auto& c : std::vector<Case>{{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", -1}}) {
    auto result =
        run(linuxDesktopActions("tester", TARNU_ELEVATED_HELPER)->elevatedCommand(c.script));
    EXPECT_FALSE(result.error) << c.script;
    EXPECT_EQ(result.exitStatus, c.exit) << c.script;
  }
}

// The agent and the elevated script run as two users other than root, the agent without the
// right to signal the other: a stand-in pkexec switches users with setpriv, and the agent keeps
// only the capabilities that switch needs. Leftovers are found by mark, as where no cgroup can
// be made. Cancelling the job must still end every process of the script.
TEST(LinuxElevation, CancelEndsAScriptTheAgentMayNotSignal) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the agent and the script as two other users";
  auto setpriv = core::lookPath("setpriv");
  ASSERT_TRUE(setpriv) << "setpriv (util-linux) stands in for the elevation";
  testing::TempDir tmp("tarnu-elevated");
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string pkexec = tmp.path() + "/pkexec";
  std::ofstream(pkexec) << "#!/bin/sh\nexec " << *setpriv
                        << " --reuid=65534 --regid=65534 --clear-groups \"$@\"\n";
  fs::permissions(pkexec, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  testing::ScopedEnv path("PATH", tmp.path() + ":/usr/bin:/bin");

  auto ctx = core::Context::withTimeout(core::Context::background(), 30s);
  auto probe =
      core::runProcess(ctx, {*setpriv, "--reuid=65533", "--regid=65533", "--clear-groups",
                             "--inh-caps=+setuid,+setgid", "--ambient-caps=+setuid,+setgid",
                             TARNU_ELEVATED_PROBE, TARNU_ELEVATED_HELPER});
  std::istringstream lines(probe.output);
  std::vector<pid_t> script;
  for (pid_t pid; script.size() < 2 && lines >> pid;) script.push_back(pid);
  ASSERT_EQ(script.size(), 2u) << probe.output;
  EXPECT_NE(probe.output.find("returned: context canceled"), std::string::npos)
      << "the job did not end with its cancel: " << probe.output;
  for (pid_t pid : script) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (::kill(pid, 0) == 0 && !isZombie(pid) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(::kill(pid, 0) != 0 || isZombie(pid)) << "pid " << pid << " outlived its job";
    ::kill(pid, SIGKILL);
  }
}

TEST_F(StandIns, DarwinElevationAsksOsascriptWithTheScriptAsAnAppleScriptString) {
  standIn("osascript");
  (void)run(darwinDesktopActions()->elevatedCommand(kAwkwardScript));
  auto args = argsOf("osascript");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "-e");
  const std::string& source = args[1];
  const std::string head = "do shell script ";
  const std::string middle = " with administrator privileges with prompt ";
  ASSERT_TRUE(source.starts_with(head)) << source;
  std::size_t pos = head.size();
  auto script = appleScriptLiteral(source, pos);
  ASSERT_TRUE(script) << source;
  EXPECT_EQ(*script, kAwkwardScript);
  ASSERT_EQ(source.substr(pos, middle.size()), middle);
  pos += middle.size();
  EXPECT_EQ(appleScriptLiteral(source, pos),
            "Tarnu Support benötigt Administratorrechte für eine Reparatur.");
  EXPECT_EQ(pos, source.size());
}

TEST_F(StandIns, RestartRequests) {
  auto ctx = core::Context::withTimeout(core::Context::background(), 30s);
  standIn("systemctl", "exit 1");  // a refused restart is not reported
  linuxDesktopActions("tester")->requestRestart(ctx);
  EXPECT_EQ(argsOf("systemctl"), (std::vector<std::string>{"reboot"}));
  standIn("osascript");
  darwinDesktopActions()->requestRestart(ctx);
  EXPECT_EQ(argsOf("osascript"),
            (std::vector<std::string>{"-e", "tell application \"System Events\" to restart"}));
}

TEST(ResumeEntry, BundlePath) {
  struct Case {
    const char* executable;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {"/Applications/Tarnu.app/Contents/MacOS/tarnu", "/Applications/Tarnu.app"},
           {"/Users/a/B & C.app/Contents/MacOS/x.app/y", "/Users/a/B & C.app"},
           {"/usr/local/bin/tarnu", "/usr/local/bin/tarnu"},
           {"/opt/tarnu.app", "/opt/tarnu.app"},
           {".app/x", ".app/x"},
       }) {
    EXPECT_EQ(bundlePath(c.executable), c.expected) << c.executable;
  }
}

TEST(ResumeEntry, LaunchAgentPropertyList) {
  FakeSystem system;
  system.home = "/Users/kunde";
  const std::string label = std::string(version::kAppId) + ".resume";
  EXPECT_EQ(darwinDesktopActions()->resumeEntryPath(system),
            "/Users/kunde/Library/LaunchAgents/" + label + ".plist");
  system.home.reset();
  EXPECT_FALSE(darwinDesktopActions()->resumeEntryPath(system));

  auto text = darwinDesktopActions()->resumeEntry("/Users/kunde/A&B <neu>.app/Contents/MacOS/tarnu",
                                                  "unused");
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>" +
                label +
                "</string>\n"
                "  <key>ProgramArguments</key><array><string>/usr/bin/open</string>"
                "<string>/Users/kunde/A&amp;B &lt;neu&gt;.app</string></array>\n"
                "  <key>RunAtLoad</key><true/>\n"
                "</dict>\n"
                "</plist>\n");
}

TEST(ResumeEntry, AutostartPathFollowsTheConfigurationFolder) {
  FakeSystem system;
  system.config = "/home/kunde/.config";
  EXPECT_EQ(linuxDesktopActions("kunde")->resumeEntryPath(system),
            "/home/kunde/.config/autostart/" + std::string(version::kAppId) + ".resume.desktop");
  system.config.reset();
  EXPECT_FALSE(linuxDesktopActions("kunde")->resumeEntryPath(system));
}

// What a desktop does at login: GLib reads the entry and starts its command. The program lies
// in a folder whose name needs every kind of quoting; it records the path it was started as.
TEST(ResumeEntry, AutostartEntryStartsAnAwkwardPathOnceThroughTheDesktop) {
  auto gio = core::lookPath("gio");
  ASSERT_TRUE(gio) << "gio (libglib2.0-bin) is needed to launch desktop entries";
  testing::TempDir tmp("tarnu-autostart");
  const std::string folder = tmp.path() + "/Kunde & Co \"100%\" $HOME `x` 'a\\b' %f";
  fs::create_directories(folder);
  const std::string program = folder + "/tarnu agent";
  const std::string record = tmp.path() + "/started";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > '" << record << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  const std::string entry = folder + "/resume.desktop";
  std::ofstream(entry) << linuxDesktopActions("kunde")->resumeEntry(program, entry);

  auto ctx = core::Context::withTimeout(core::Context::background(), 30s);
  auto launched = core::runProcess(ctx, {*gio, "launch", entry});
  ASSERT_EQ(launched.exitStatus, 0) << launched.output << readAll(entry);
  while (!fs::exists(record) && !ctx->done()) ctx->waitFor(20ms);
  EXPECT_EQ(readAll(record), program + "|0");
  while (fs::exists(entry) && !ctx->done()) ctx->waitFor(20ms);
  EXPECT_FALSE(fs::exists(entry)) << "the entry runs once: it removes itself";
}

}  // namespace
}  // namespace tarnu::platform
