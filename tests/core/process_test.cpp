#include "core/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped.h"

namespace tarnu::core {
namespace {

using namespace std::chrono_literals;

TEST(Process, CombinedOutputInWriteOrderAndExitStatus) {
  auto r =
      runProcess(Context::background(), {"/bin/sh", "-c", "echo a; echo b >&2; echo c; exit 3"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "a\nb\nc\n");
  EXPECT_EQ(r.exitStatus, 3);
}

TEST(Process, FeedsInputAndStartsWithEmptyStdinOtherwise) {
  auto fed = runProcess(Context::background(), {"cat"}, std::string(200000, 'x'));
  EXPECT_EQ(fed.output.size(), 200000u);
  auto none = runProcess(Context::background(), {"cat"});
  EXPECT_EQ(none.output, "");
  EXPECT_EQ(none.exitStatus, 0);
}

TEST(Process, UnknownProgramIsAStartError) {
  auto r = runProcess(Context::background(), {"tarnu-no-such-program"});
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->message.find("executable file not found"), std::string::npos);
}

TEST(Process, DeadlineKillsWholeGroupEvenWhenChildHoldsPipe) {
  auto ctx = Context::withTimeout(Context::background(), 2s);
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess(ctx, {"/bin/sh", "-c", "echo started; sleep 100 | cat"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(r.output, "started\n");
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_TRUE(ctx->deadlineExceeded());
}

TEST(Process, BackgroundChildKeepingPipeOpenEndsWithContext) {
  auto ctx = Context::withTimeout(Context::background(), 2s);
  auto r = runProcess(ctx, {"/bin/sh", "-c", "sleep 100 & echo parent-done"});
  EXPECT_EQ(r.output, "parent-done\n");
  EXPECT_TRUE(ctx->done());
}

TEST(Process, ChildThatLeftTheGroupCannotHoldTheCallPastTheGrace) {
  // setsid puts the sleeper out of reach of the group kill, and it keeps the pipe open.
  testing::TempDir dir("tarnu-process");
  const std::string pidFile = dir.path() + "/escaped.pid";
  auto ctx = Context::withTimeout(Context::background(), 1s);
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess(ctx, {"/bin/sh", "-c",
                            "setsid sh -c 'echo $$ >\"$0\"; exec sleep 1000' \"$0\" & "
                            "echo before; sleep 1000",
                            pidFile});
  auto took = std::chrono::steady_clock::now() - start;
  std::ifstream escaped(pidFile);
  pid_t pid = 0;
  if (escaped >> pid && pid > 0) ::kill(pid, SIGKILL);
  EXPECT_GT(pid, 0);
  EXPECT_LT(took, 1s + kProcessGraceAfterEnd + 5s);
  EXPECT_EQ(r.output, "before\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "timeout");
}

TEST(Process, CancelEndsWithTheContextErrorAndOutputSoFar) {
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx->cancel();
  });
  auto r = runProcess(ctx, {"/bin/sh", "-c", "echo so-far; exec sleep 100"});
  canceller.join();
  EXPECT_EQ(r.output, "so-far\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, Context::kCanceled);
  EXPECT_EQ(r.exitStatus, -1);
}

TEST(Process, ChildSeesOnlyStandardDescriptorsOfTheAgent) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);  // inheritable on purpose
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The shell's own descriptor for reading /proc/self/fd would show up too; ls lists what the
  // exec'ed program holds: 0, 1, 2 and the directory it is reading.
  auto r = runProcess(Context::background(), {"/bin/sh", "-c", "exec ls /proc/self/fd"});
  for (int fd : {sockets[0], sockets[1], pipeFds[0], pipeFds[1]}) ::close(fd);
  std::vector<std::string> fds;
  std::size_t start = 0;
  while (start < r.output.size()) {
    auto end = r.output.find('\n', start);
    fds.push_back(r.output.substr(start, end - start));
    start = end + 1;
  }
  // 0, 1, 2 and the one descriptor ls opened on the folder.
  EXPECT_EQ(fds.size(), 4u) << r.output;
  for (int fd : {sockets[0], sockets[1], pipeFds[0], pipeFds[1]}) {
    if (fd == 3) continue;  // may be the number ls got for the folder
    EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(fd)), 0) << fd;
  }
}

TEST(Process, OutputCapKeepsCapPlusOneAndDrainsTheRest) {
  const std::size_t cap = 1000;
  ProcessOptions options;
  options.outputCap = cap;
  // 20 MB through the pipe: the writer only finishes if the runner keeps reading.
  auto r =
      runProcess(Context::withTimeout(Context::background(), 60s),
                 {"/bin/sh", "-c", "head -c 20000000 /dev/zero; echo done >&2; exit 4"}, options);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.exitStatus, 4);
  EXPECT_EQ(r.output, std::string(cap + 1, '\0'));
}

TEST(Process, EndlessWriterUnderCapStaysBoundedUntilTheDeadline) {
  ProcessOptions options;
  options.outputCap = 65536;
  auto r = runProcess(Context::withTimeout(Context::background(), 1s), {"yes"}, options);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "timeout");
  EXPECT_EQ(r.output.size(), 65537u);
  EXPECT_EQ(r.output.substr(0, 4), "y\ny\n");
}

TEST(Process, OutputSinkReceivesEverythingInOrderAndNothingIsCollected) {
  std::string seen;
  int chunks = 0;
  ProcessOptions options;
  options.outputCap = 10;  // the sink is not cut
  options.onOutput = [&](std::string_view chunk) {
    seen.append(chunk);
    ++chunks;
  };
  auto r =
      runProcess(Context::background(),
                 {"/bin/sh", "-c", "echo first; echo second >&2; sleep 0.2; echo third"}, options);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(seen, "first\nsecond\nthird\n");
  EXPECT_GE(chunks, 2);  // the line after the pause arrives as a chunk of its own
}

TEST(Process, SeparateErrorKeepsStandardErrorApart) {
  ProcessOptions options;
  options.separateError = true;
  auto r = runProcess(Context::background(), {"/bin/sh", "-c", "echo out; echo err >&2; echo more"},
                      options);
  EXPECT_EQ(r.output, "out\nmore\n");
  EXPECT_EQ(r.errorOutput, "err\n");
}

// Leftovers of a command: a background child in the command's group and one that left for a
// session of its own, each writing its pid to a file before the command answers.
constexpr const char* kLeftoverScript =
    "sleep 300 & echo $! >\"$0\"; "
    "setsid sh -c 'echo $$ >\"$0\"; exec sleep 300' \"$1\" & "
    "while [ ! -s \"$0\" ] || [ ! -s \"$1\" ]; do sleep 0.01; done; echo started";

// Whether pid has ended: no such process, or only a zombie left for its new parent to reap.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

bool endsWithin(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

pid_t pidIn(const std::string& path) {
  std::ifstream file(path);
  pid_t pid = 0;
  file >> pid;
  return pid;
}

enum class Scope { automatic, cgroup, subreaper };
void PrintTo(Scope scope, std::ostream* out) {
  *out << (scope == Scope::automatic ? "automatic"
           : scope == Scope::cgroup  ? "cgroup"
                                     : "subreaper");
}

class CommandLeftovers : public ::testing::TestWithParam<Scope> {
 protected:
  void SetUp() override {
    if (GetParam() == Scope::automatic) {
      const bool cgroup = leftoverScope() == LeftoverScope::cgroup;
      RecordProperty("leftover_scope", cgroup ? "cgroup" : "subreaper");
      std::cout << "leftovers are found by " << (cgroup ? "cgroup" : "subreaper") << "\n";
    } else if (GetParam() == Scope::cgroup) {
      if (!useLeftoverScopeForTesting(LeftoverScope::cgroup)) {
        GTEST_SKIP() << "no cgroup v2 below ours that may be created and filled here";
      }
    } else {
      ASSERT_TRUE(useLeftoverScopeForTesting(LeftoverScope::subreaper));
    }
  }

  // Runs the script as a command; both leftovers must be gone soon after the answer.
  ProcessResult runAndExpectLeftoversGone(const ContextPtr& ctx, const std::string& script) {
    testing::TempDir dir("tarnu-leftovers");
    const std::string inGroup = dir.path() + "/group.pid";
    const std::string escaped = dir.path() + "/session.pid";
    ProcessOptions options;
    options.killLeftovers = true;
    auto r = runProcess(ctx, {"/bin/sh", "-c", script, inGroup, escaped}, options);
    const pid_t pids[] = {pidIn(inGroup), pidIn(escaped)};
    for (pid_t pid : pids) {
      EXPECT_GT(pid, 0);
      if (pid <= 0) continue;
      EXPECT_TRUE(endsWithin(pid, 20s)) << "pid " << pid << " outlived its command";
      if (!ended(pid)) ::kill(pid, SIGKILL);
    }
    return r;
  }
};

TEST_P(CommandLeftovers, BackgroundChildrenDieWhenTheCommandEnds) {
  auto ctx = Context::withTimeout(Context::background(), 60s);
  const auto start = std::chrono::steady_clock::now();
  auto r = runAndExpectLeftoversGone(ctx, kLeftoverScript);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the leftovers held the answer";
  EXPECT_FALSE(r.error) << r.error->message;
  EXPECT_EQ(r.output, "started\n");
  EXPECT_EQ(r.exitStatus, 0);
}

TEST_P(CommandLeftovers, BackgroundChildrenDieWithTheContext) {
  auto ctx = Context::withTimeout(Context::background(), 1s);
  auto r = runAndExpectLeftoversGone(ctx, std::string(kLeftoverScript) + "; exec sleep 300");
  EXPECT_EQ(r.output, "started\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "timeout");
}

TEST_P(CommandLeftovers, OutputWrittenBeforeTheEndIsKept) {
  ProcessOptions options;
  options.killLeftovers = true;
  auto r = runProcess(Context::withTimeout(Context::background(), 60s),
                      {"/bin/sh", "-c", "(echo from-child; exec sleep 300) & sleep 0.2; echo done"},
                      options);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "from-child\ndone\n");
}

TEST_P(CommandLeftovers, ConcurrentCommandsDoNotHoldEachOthersStart) {
  // Each child waits for its scope before its exec, while children forked by other threads hold
  // copies of every pipe open at their fork.
  constexpr int kCommands = 24;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    int failed = 0;
  };
  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < kCommands; ++i) {
    std::thread([shared] {  // detached: a start that hangs must fail the test, not hold it
      ProcessOptions options;
      options.killLeftovers = true;
      auto r = runProcess(Context::withTimeout(Context::background(), 60s),
                          {"/bin/sh", "-c", "echo ok"}, options);
      std::lock_guard lock(shared->mu);
      ++shared->done;
      if (r.error || r.output != "ok\n") ++shared->failed;
      shared->cv.notify_all();
    })
        .detach();
  }
  std::unique_lock lock(shared->mu);
  EXPECT_TRUE(shared->cv.wait_for(lock, 120s, [&] { return shared->done == kCommands; }))
      << shared->done << " of " << kCommands << " commands ended";
  EXPECT_EQ(shared->failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Scopes, CommandLeftovers,
                         ::testing::Values(Scope::automatic, Scope::cgroup, Scope::subreaper),
                         [](const auto& info) {
                           switch (info.param) {
                             case Scope::automatic:
                               return std::string("Automatic");
                             case Scope::cgroup:
                               return std::string("Cgroup");
                             default:
                               return std::string("Subreaper");
                           }
                         });

// The state and parent of a process as /proc shows them; nothing once it is gone.
struct Seen {
  char state = 0;
  pid_t parent = 0;
};
std::optional<Seen> seen(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  Seen s;
  rest >> s.state >> s.parent;
  return s;
}

// Children of this test process that ended and wait to be reaped.
std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    auto s = seen(pid);
    if (s && s->state == 'Z' && s->parent == ::getpid()) found.push_back(pid);
  }
  return found;
}

TEST(Process, OrphansOfHelpersDoNotStayZombiesOfTheSubreaper) {
  ASSERT_TRUE(useLeftoverScopeForTesting(LeftoverScope::subreaper));
  // A child forked by other code of this process: its exit status stays its own.
  const pid_t foreign = ::fork();
  if (foreign == 0) _exit(7);
  ASSERT_GT(foreign, 0);

  // A helper that hands over to a server of its own, as a clipboard owner does; the server ends
  // soon after, as when another program takes the clipboard.
  constexpr int kRuns = 5;
  std::vector<pid_t> servers;
  for (int i = 0; i < kRuns; ++i) {
    auto r = runProcess(Context::withTimeout(Context::background(), 60s),
                        {"/bin/sh", "-c", "(sleep 0.2) </dev/null >/dev/null 2>&1 & echo $!"});
    ASSERT_FALSE(r.error) << r.error->message;
    servers.push_back(static_cast<pid_t>(std::stol(r.output)));
  }
  auto gone = [&] {
    return std::all_of(servers.begin(), servers.end(), [](pid_t pid) { return !seen(pid); });
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone()) << "ended servers stay zombies of the agent";
  auto left = zombieChildren();
  std::erase(left, foreign);
  EXPECT_TRUE(left.empty()) << left.size() << " zombie children remain";

  int status = 0;
  ASSERT_EQ(::waitpid(foreign, &status, 0), foreign);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(Process, HelpersWithoutLeftoverKillingKeepTheirServers) {
  // A clipboard owner forks a server that must outlive the copier; only commands lose theirs.
  testing::TempDir dir("tarnu-server");
  const std::string pidFile = dir.path() + "/server.pid";
  auto r = runProcess(Context::withTimeout(Context::background(), 60s),
                      {"/bin/sh", "-c",
                       "setsid sh -c 'echo $$ >\"$0\"; exec sleep 300' \"$0\" </dev/null "
                       ">/dev/null 2>&1 & while [ ! -s \"$0\" ]; do sleep 0.01; done",
                       pidFile});
  EXPECT_FALSE(r.error);
  const pid_t server = pidIn(pidFile);
  ASSERT_GT(server, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ended(server));
  ::kill(server, SIGKILL);
}

}  // namespace
}  // namespace tarnu::core
