// Elevated scripts, restart requests and the resume entry of the Linux and macOS actions, run
// against stand-in commands that record their arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/desktop_actions.h"
#include "support/platform_fake/fake_system.h"
#include "platform/resume_entry.h"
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
  auto argv = linuxDesktopActions("tester")->elevatedCommand(kAwkwardScript);
  auto result = run(argv);
  EXPECT_EQ(argsOf("pkexec"), (std::vector<std::string>{"/bin/sh", "-c", kAwkwardScript}));
  EXPECT_EQ(result.output, kAwkwardOutput);
  EXPECT_EQ(result.exitStatus, 0);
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
