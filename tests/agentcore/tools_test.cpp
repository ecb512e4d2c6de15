#include "agentcore/tools.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/time.h"
#include "platform/linux/linux.h"
#include "support/fake_tool_host.h"
#include "support/hung_file_system.h"
#include "support/platform_fake/fake_desktop_actions.h"
#include "support/platform_fake/fake_system.h"
#include "support/scoped.h"
#include "version/version.h"

namespace tarnu::agentcore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A diagnostic tool through its row, with the actions and system given.
ToolResult runDiagnostic(const core::ContextPtr& ctx, const std::string& tool,
                         const core::StringMap& args, platform::DesktopActions& actions,
                         platform::System& system) {
  testing::FakeToolHost host(actions, system);
  return testing::runRow(host, tool, args, ctx);
}

class ToolsTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  ToolResult run(const std::string& tool, const core::StringMap& args) {
    return runDiagnostic(core::Context::background(), tool, args, actions_, system_);
  }

  testing::TempDir tmp_{"tarnu-tools"};
  const std::string dir_ = tmp_.path();
  platform::FakeDesktopActions actions_;
  platform::FakeSystem system_;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(ToolsTest, LogsAcceptsMinutesFromOneTo1440AndDefaultsTo30) {
  struct Case {
    std::optional<std::string> minutes;
    int expected;
  };
  for (const auto& c : {Case{std::nullopt, 30}, Case{"", 30}, Case{"1440", 1440}, Case{"+5", 5},
                        Case{"1", 1}, Case{"007", 7}}) {
    platform::FakeDesktopActions actions;
    actions.logsLine = "echo log-lines";
    core::StringMap args;
    if (c.minutes) args["minutes"] = *c.minutes;
    auto r = runDiagnostic(core::Context::background(), "logs", args, actions, system_);
    SCOPED_TRACE(c.minutes.value_or("<missing>"));
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.output, "log-lines\n");
    EXPECT_EQ(actions.logsRequests(), std::vector<int>{c.expected});
  }
}

TEST_F(ToolsTest, LogsRefusesOtherMinutesWithoutRunningAnything) {
  const std::string marker = dir_ + "/ran";
  for (const char* minutes :
       {"1441", "0", "-1", "-0", " 5", "5 ", "abc", "+", "5m", "1e3", "99999999999999999999999"}) {
    platform::FakeDesktopActions actions;
    actions.logsLine = "touch " + marker;
    auto r = runDiagnostic(core::Context::background(), "logs", {{"minutes", minutes}}, actions,
                           system_);
    SCOPED_TRACE(minutes);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "minutes must be 1..1440");
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(actions.logsRequests().empty());
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(ToolsTest, ServicesAndProcessesRunThePlatformCommands) {
  actions_.servicesLine = "echo service-list";
  actions_.processesLine = "echo process-list; exit 1";
  EXPECT_EQ(run("services", {}).output, "service-list\n");
  auto processes = run("processes", {});
  EXPECT_EQ(processes.output, "process-list\n\n[exit code 1]");
  EXPECT_FALSE(processes.error);
}

TEST_F(ToolsTest, RunCommandResults) {
  struct Case {
    std::string command;
    std::string output;
    std::optional<std::string> error;
  };
  for (const auto& c : {
           Case{"exit 3", "\n[exit code 3]", std::nullopt},
           Case{"true", "", std::nullopt},
           Case{"echo out; echo err >&2; exit 1", "out\nerr\n\n[exit code 1]", std::nullopt},
           Case{"echo killed; kill -9 $$", "killed\n\n[exit code -1]", std::nullopt},
           Case{"printf '[%s]' \"$0\"", "[/bin/sh]", std::nullopt},
           Case{"", "", "command required"},
           Case{"  \t\n ", "", "command required"},
       }) {
    SCOPED_TRACE(c.command);
    auto r = run("run_command", {{"command", c.command}});
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.error ? std::optional(r.error->message) : std::nullopt, c.error);
  }
  auto missing = run("run_command", {});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message, "command required");
}

TEST_F(ToolsTest, PipelineCutShortByHeadEndsQuietly) {
  // The agent ignores SIGPIPE; its commands must not, or the writer behind `head` complains
  // into the output ("Broken pipe", "I/O error") or keeps going.
  auto r = run("run_command", {{"command",
                                "yes | head -3; i=0; while [ $i -lt 5000 ]; do "
                                "i=$((i+1)); echo $i; done | head -1"}});
  EXPECT_EQ(r.output, "y\ny\ny\n1\n");
  EXPECT_FALSE(r.error);
}

TEST_F(ToolsTest, RunCommandIsNotTrimmed) {
  auto r = run("run_command", {{"command", "  printf 'x%sx' \"  \"  "}});
  EXPECT_EQ(r.output, "x  x");
}

TEST_F(ToolsTest, CommandPastItsDeadlineReturnsOutputSoFarAndTimeoutQuickly) {
  auto ctx = core::Context::withTimeout(core::Context::background(), 2s);
  auto start = std::chrono::steady_clock::now();
  auto r = runDiagnostic(ctx, "run_command", {{"command", "echo started; sleep 100 | cat"}},
                         actions_, system_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(r.output, "started\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "timeout");
}

TEST_F(ToolsTest, CommandEndedWithTheConnectionReportsExitCodeMinusOne) {
  auto connection = core::Context::withCancel(core::Context::background());
  auto limited = core::Context::withTimeout(connection, 80s);
  std::thread canceller([&] {
    // Cancel once the command has printed its line and created the marker.
    const std::string marker = dir_ + "/started";
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    connection->cancel();
  });
  auto r = shell(limited, "echo started; touch " + dir_ + "/started; sleep 100 | cat");
  canceller.join();
  EXPECT_EQ(r.output, "started\n\n[exit code -1]");
  EXPECT_FALSE(r.error);
}

TEST_F(ToolsTest, EndlessOutputIsCutAtTheCapNotCollected) {
  // 200 MB of output: every diagnostic tool keeps one byte beyond the reply's cap, so that it
  // sees it has to cut, drains the rest and answers the cut reply.
  const std::string flood = "head -c 200000000 /dev/zero | tr '\\0' y";
  actions_.logsLine = actions_.servicesLine = actions_.processesLine = actions_.systemInfoLine =
      flood;
  for (const char* tool : {"run_command", "logs", "services", "processes", "system_info"}) {
    SCOPED_TRACE(tool);
    auto r = runDiagnostic(core::Context::withTimeout(core::Context::background(), 60s), tool,
                           {{"command", flood}}, actions_, system_);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.output.size(), kDiagnosticOutputLimit + std::string("\n...[gekürzt]").size());
    EXPECT_TRUE(r.output.ends_with(std::string(1000, 'y') + "\n...[gekürzt]"));
  }
}

TEST_F(ToolsTest, ReadFileReturnsTheBeginningOfTextFiles) {
  const std::string big(100000, 'a');
  std::string cutChar = std::string(65535, 'b') + "\xc3\xa4" + std::string(100, 'c');
  struct Case {
    std::string content;
    std::string output;
  };
  for (const auto& c : {
           Case{big, big.substr(0, 65536) + "\n...[gekürzt: zeige 65536 von 100000 Bytes]"},
           Case{"0123456789", "0123456789"}, Case{"", ""},
           Case{cutChar, cutChar.substr(0, 65536) + "\n...[gekürzt: zeige 65536 von 65637 Bytes]"},
           Case{"\xff\xfe\xfd", "\xff\xfe\xfd"}, Case{"\xff\xff\xff\xff", "\xff\xff\xff\xff"},
           Case{"abcd\xff", "abcd\xff"},  // only the last four bytes are in doubt
       }) {
    auto path = write("file", c.content);
    auto r = readFile(core::Context::background(), path);  // the reply cuts it once more
    SCOPED_TRACE(c.content.size());
    EXPECT_FALSE(r.error) << r.error->message;
    EXPECT_EQ(r.output, c.output);
  }
}

TEST_F(ToolsTest, ReadFileRefusesBinaryDataWithTheFullSize) {
  std::string data = "a\xff" + std::string(99998, 'x');
  auto r = run("read_file", {{"path", write("bin", data)}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "binary file (100000 bytes), not shown");
  EXPECT_EQ(r.output, "");

  auto small = run("read_file", {{"path", write("small",
                                                "\xff"
                                                "abcde")}});
  ASSERT_TRUE(small.error);
  EXPECT_EQ(small.error->message, "binary file (6 bytes), not shown");
}

TEST_F(ToolsTest, ReadFileErrors) {
  struct Case {
    std::string path;
    std::string error;
  };
  write("plain", "x");
  for (const auto& c : {
           Case{"", "path required"},
           Case{dir_, "is a directory; use list_dir"},
           Case{dir_ + "/missing", "open " + dir_ + "/missing: no such file or directory"},
           Case{dir_ + "/plain/below", "open " + dir_ + "/plain/below: not a directory"},
       }) {
    auto r = readFile(core::Context::background(), c.path);
    ASSERT_TRUE(r.error) << c.path;
    EXPECT_EQ(r.error->message, c.error);
    EXPECT_EQ(r.output, "");
  }
}

TEST_F(ToolsTest, ReadFileOnAPipeWithoutWriterDoesNotBlock) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = readFile(core::Context::background(), fifo);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "");
}

TEST_F(ToolsTest, ReadFileAndListDirOnAHungFileSystemEndWithTheirContext) {
  const std::string file = write("remote-file", "x");
  const std::string folder = dir_ + "/remote-folder";
  fs::create_directory(folder);
  struct Case {
    const char* tool;
    std::string path;
  };
  for (const auto& c : {Case{"read_file", file}, Case{"list_dir", folder}}) {
    SCOPED_TRACE(c.tool);
    testing::HungFileSystem hung(dir_, c.path);
    auto r = runDiagnostic(core::Context::withTimeout(core::Context::background(), 100ms), c.tool,
                           {{"path", c.path}}, actions_, system_);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "timeout");
    EXPECT_EQ(r.output, "");

    // The call above may have ended before its helper started, so only one more stuck call is
    // certain: this one's.
    auto ctx = core::Context::withCancel(core::Context::background());
    std::thread stop([&, before = hung.stuck()] {
      (void)hung.waitStuck(before + 1);
      ctx->cancel();
    });
    r = runDiagnostic(ctx, c.tool, {{"path", c.path}}, actions_, system_);
    stop.join();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "context canceled");
  }
  EXPECT_FALSE(run("read_file", {{"path", file}}).error);  // the same file, answering again
}

TEST_F(ToolsTest, StuckFileCallsAreBoundedAndFurtherOnesRefused) {
  const std::string file = write("remote-file", "x");
  {
    testing::HungFileSystem hung(dir_, file);
    // Each call is abandoned once its own helper hangs. A call abandoned by a short deadline may
    // end before its helper starts, and then leaves nothing stuck behind.
    for (int i = 1; i <= kFileCallLimit; ++i) {
      auto ctx = core::Context::withCancel(core::Context::background());
      std::thread stop([&] {
        (void)hung.waitStuck(i);
        ctx->cancel();
      });
      auto r = readFile(ctx, file);
      stop.join();
      ASSERT_TRUE(r.error);
      ASSERT_EQ(r.error->message, "context canceled");
    }
    ASSERT_EQ(hung.stuck(), kFileCallLimit);
    auto r = readFile(core::Context::withTimeout(core::Context::background(), 20s), file);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, kFileCallsStuck);
  }
  // Once the file system answers, the helpers end and make room again.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  ToolResult r;
  do {
    r = run("read_file", {{"path", file}});
  } while (r.error && std::chrono::steady_clock::now() < deadline);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "x");
}

class ListDirTest : public ToolsTest {
 protected:
  // Local time in the lines is checked against fixed instants.
  testing::ScopedEnv tz_{"TZ", "UTC"};

  static void setModified(const std::string& path, std::time_t when) {
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
};

constexpr std::time_t kMarch5th0907 = 1709629620;  // 2024-03-05 09:07:00 UTC

TEST_F(ListDirTest, LinesInByteOrderWithKindSizeTimeAndPath) {
  write("b.txt", "hello world!");
  write("B", "");
  fs::create_directory(dir_ + "/a-folder");
  fs::create_symlink(dir_ + "/a-folder", dir_ + "/link");
  write("\xc3\xa9", "x");
  for (const char* name : {"b.txt", "B", "a-folder", "link", "\xc3\xa9"}) {
    setModified(dir_ + "/" + name, kMarch5th0907);
  }
  struct stat folder {};
  ASSERT_EQ(::stat((dir_ + "/a-folder").c_str(), &folder), 0);
  struct stat link {};
  ASSERT_EQ(::lstat((dir_ + "/link").c_str(), &link), 0);
  char folderSize[16], linkSize[16];
  std::snprintf(folderSize, sizeof folderSize, "%10lld", static_cast<long long>(folder.st_size));
  std::snprintf(linkSize, sizeof linkSize, "%10lld", static_cast<long long>(link.st_size));

  auto r = run("list_dir", {{"path", dir_}});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.output,
            "f          0 2024-03-05 09:07 " + dir_ + "/B\n" +                     //
                "d " + folderSize + " 2024-03-05 09:07 " + dir_ + "/a-folder\n" +  //
                "f         12 2024-03-05 09:07 " + dir_ + "/b.txt\n" +             //
                "f " + linkSize + " 2024-03-05 09:07 " + dir_ + "/link\n" +        //
                "f          1 2024-03-05 09:07 " + dir_ + "/\xc3\xa9\n");
}

TEST_F(ListDirTest, PathsAreCleaned) {
  write("file", "");
  fs::create_directory(dir_ + "/sub");
  for (const std::string& path : {dir_ + "/", dir_ + "//", dir_ + "/./sub/..", dir_ + "/sub/../"}) {
    auto r = run("list_dir", {{"path", path}});
    ASSERT_FALSE(r.error) << path;
    auto got = lines(r.output);
    ASSERT_EQ(got.size(), 2u) << path;
    EXPECT_THAT(got[0], ::testing::EndsWith(" " + dir_ + "/file")) << path;
    EXPECT_THAT(got[1], ::testing::EndsWith(" " + dir_ + "/sub")) << path;
  }
}

TEST_F(ListDirTest, StopsAfter500EntriesWithACountOfTheRest) {
  for (int count : {500, 501, 503}) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (int i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "e%04d", i);
      write(name, "");
    }
    auto got = lines(run("list_dir", {{"path", dir_}}).output);
    SCOPED_TRACE(count);
    if (count == 500) {
      ASSERT_EQ(got.size(), 500u);
      EXPECT_THAT(got.back(), ::testing::EndsWith("/e0499"));
    } else {
      ASSERT_EQ(got.size(), 501u);
      EXPECT_THAT(got[499], ::testing::EndsWith("/e0499"));
      EXPECT_EQ(got[500], "...[" + std::to_string(count - 500) + " weitere]");
    }
  }
}

TEST_F(ListDirTest, EmptyFolderAndErrors) {
  fs::create_directory(dir_ + "/empty");
  auto empty = run("list_dir", {{"path", dir_ + "/empty"}});
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(empty.output, "");

  auto missing = run("list_dir", {{"path", dir_ + "/missing"}});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message, "open " + dir_ + "/missing: no such file or directory");

  auto file = run("list_dir", {{"path", write("plain", "x")}});
  ASSERT_TRUE(file.error);
  EXPECT_EQ(file.error->message, "open " + dir_ + "/plain: not a directory");
}

TEST_F(ListDirTest, WithoutPathListsHomeRootAndVolumes) {
  fs::create_directories(dir_ + "/home");
  fs::create_directories(dir_ + "/vols/disk1");
  fs::create_directories(dir_ + "/vols/disk0");
  fs::create_directories(dir_ + "/mnt/stick");
  fs::create_symlink(dir_ + "/home", dir_ + "/vols/linked");
  write("vols/file", "not a volume");
  for (const char* path : {"home", "vols/disk1", "vols/disk0", "mnt/stick"}) {
    setModified(dir_ + "/" + path, kMarch5th0907);
  }
  system_.home = dir_ + "/home";
  actions_.volumes = {dir_ + "/vols/", dir_ + "/missing", dir_ + "/mnt"};

  auto roots = listRoots(actions_, system_);
  auto got = lines(roots);
  ASSERT_EQ(got.size(), 6u) << roots;
  const std::string when = " 2024-03-05 09:07 ";
  EXPECT_EQ(got[0], "d          0" + when + dir_ + "/home");
  EXPECT_THAT(got[1], ::testing::MatchesRegex(
                          "d          0 [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} /"));
  EXPECT_EQ(got[2], "d          0" + when + dir_ + "/vols/disk0");
  EXPECT_EQ(got[3], "d          0" + when + dir_ + "/vols/disk1");
  EXPECT_EQ(got[4], "d          0" + when + dir_ + "/vols/linked");
  EXPECT_EQ(got[5], "d          0" + when + dir_ + "/mnt/stick");

  auto viaTool = run("list_dir", {});
  EXPECT_FALSE(viaTool.error);
  EXPECT_EQ(viaTool.output, roots);

  system_.home.reset();
  EXPECT_THAT(listRoots(actions_, system_), StartsWith("d          0 "));
  EXPECT_EQ(lines(listRoots(actions_, system_)).size(), 5u);
}

TEST_F(ToolsTest, SystemInfoHeaderThenTheReport) {
  system_.host = "werkstatt-pc";
  actions_.systemInfoLine = "echo report; exit 2";
  auto before = std::chrono::system_clock::now();
  auto r = run("system_info", {});
  EXPECT_FALSE(r.error);
  auto got = lines(r.output);
  ASSERT_EQ(got.size(), 10u) << r.output;
  EXPECT_EQ(got[0], "hostname: werkstatt-pc");
  EXPECT_EQ(got[1], std::string("os: ") + version::kOS);
  EXPECT_EQ(got[2], std::string("arch: ") + version::kArch);
  EXPECT_EQ(got[3], "cpus: " + std::to_string(std::thread::hardware_concurrency()));
  EXPECT_EQ(got[4], std::string("agent: ") + version::kVersion);
  ASSERT_THAT(got[5], StartsWith("time: "));
  auto time = core::Timestamp::parse(got[5].substr(6));
  ASSERT_TRUE(time) << got[5];
  EXPECT_LE(std::chrono::abs(time->point() - before), 5s);
  EXPECT_THAT(got[5],
              ::testing::MatchesRegex("time: [-0-9]{10}T[:0-9]{8}(Z|[+-][0-9]{2}:[0-9]{2})"));
  EXPECT_EQ(got[6], "");
  EXPECT_EQ(got[7], "report");
  EXPECT_EQ(got[8], "");
  EXPECT_EQ(got[9], "[exit code 2]");
}

TEST_F(ToolsTest, SystemInfoOnThisLinuxMachine) {
  auto actions = platform::linuxDesktopActions("nobody");
  auto r = systemInfo(core::Context::withTimeout(core::Context::background(), 60s), *actions,
                      *platform::linuxSystem());
  EXPECT_FALSE(r.error);
  EXPECT_THAT(r.output, StartsWith("hostname: " + platform::linuxSystem()->hostName() +
                                   "\nos: linux\narch: "));
  EXPECT_THAT(r.output, HasSubstr("\n\n"));
  const std::string report = r.output.substr(r.output.find("\n\n") + 2);
  EXPECT_THAT(report, HasSubstr("PRETTY_NAME="));  // os-release
  EXPECT_THAT(report, HasSubstr("Linux "));        // uname -a
  EXPECT_THAT(report, HasSubstr("load average"));  // uptime
  EXPECT_THAT(report, HasSubstr("Filesystem"));    // df
  EXPECT_THAT(report, HasSubstr("Mem:"));          // free
  EXPECT_THAT(report, ::testing::Not(HasSubstr("[exit code")));
}

TEST_F(ToolsTest, UnknownToolNamesAreQuoted) {
  for (const auto& [tool, message] : std::vector<std::pair<std::string, std::string>>{
           {"x", "unknown tool \"x\""},
           {"Logs", "unknown tool \"Logs\""},
           {"a\"b\n", "unknown tool \"a\\\"b\\n\""},
       }) {
    auto r = run(tool, {});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, message);
    EXPECT_EQ(r.output, "");
  }
}

TEST_F(ToolsTest, ClipGetCutsAtACharacterBoundary) {
  struct Case {
    std::string clipboard;
    std::string output;
  };
  for (const auto& c : {
           Case{std::string(70000, 'a'), std::string(65536, 'a')},
           Case{std::string(65535, 'a') + "\xc3\xa4", std::string(65535, 'a')},
           Case{std::string(65534, 'a') + "\xc3\xa4", std::string(65534, 'a') + "\xc3\xa4"},
           Case{"kurz", "kurz"},
       }) {
    actions_.clipboard = {c.clipboard, std::nullopt};
    auto r = clipGet(core::Context::background(), actions_);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.output, c.output);
  }
  actions_.clipboard = {"so far", core::Error{"exit status 1"}};
  auto failed = clipGet(core::Context::background(), actions_);
  EXPECT_EQ(failed.output, "so far");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message, "exit status 1");
}

TEST_F(ToolsTest, ClipSetAnswersOkAlsoWhenWritingFails) {
  auto ok = clipSet(core::Context::background(), actions_, "hallo");
  EXPECT_EQ(ok.output, "ok");
  EXPECT_FALSE(ok.error);
  actions_.writeError = core::Error{"exit status 1"};
  auto failed = clipSet(core::Context::background(), actions_, "");
  EXPECT_EQ(failed.output, "ok");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message, "exit status 1");
  EXPECT_EQ(actions_.clipboardWrites(), (std::vector<std::string>{"hallo", ""}));
}

}  // namespace
}  // namespace tarnu::agentcore
