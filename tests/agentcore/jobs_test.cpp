#include "agentcore/jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "agentcore/reboot.h"
#include "support/platform_fake/fake_desktop_actions.h"
#include "support/platform_fake/fake_system.h"
#include "support/scoped.h"

namespace tarnu::agentcore {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Job> newJob() {
  return std::make_shared<Job>("0123abcd", "Titel",
                               core::Context::withCancel(core::Context::background()));
}

// Output whose byte at absolute offset k is known.
char byteAt(std::int64_t k) { return static_cast<char>('!' + k % 89); }
std::string bytes(std::int64_t from, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += byteAt(from + static_cast<std::int64_t>(i));
  return out;
}

// Writes `total` bytes in chunks of the runner's pipe size.
void produce(Job& job, std::int64_t total) {
  for (std::int64_t at = 0; at < total;) {
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(65536, total - at));
    job.Write(bytes(at, n));
    at += static_cast<std::int64_t>(n);
  }
}

TEST(JobWindow, ThreeMillionBytesPolledAfterTheEnd) {
  auto job = newJob();
  produce(*job, 3000000);
  job->finish(core::ProcessResult{});
  auto s = job->status(0);
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.output, bytes(902848, 65536));
  EXPECT_EQ(s.offset, 968384);
  EXPECT_TRUE(s.done);

  auto last = job->status(3000000 - 10);
  EXPECT_FALSE(last.truncated);
  EXPECT_EQ(last.output, bytes(3000000 - 10, 10));
  EXPECT_EQ(last.offset, 3000000);
}

TEST(JobWindow, OffsetsOutsideTheRetainedOutput) {
  auto job = newJob();
  produce(*job, 100);
  struct Case {
    std::int64_t offset;
    bool truncated;
    std::int64_t from;  // absolute offset of the first byte returned
    std::int64_t next;
  };
  for (const auto& c : std::vector<Case>{{0, false, 0, 100},
                                         {40, false, 40, 100},
                                         {100, false, 100, 100},
                                         {5000, false, 100, 100},
                                         {-7, true, 0, 100}}) {
    auto s = job->status(c.offset);
    EXPECT_EQ(s.truncated, c.truncated) << c.offset;
    EXPECT_EQ(s.output, bytes(c.from, static_cast<std::size_t>(c.next - c.from))) << c.offset;
    EXPECT_EQ(s.offset, c.next) << c.offset;
  }
}

TEST(JobWindow, ACharacterCutByTheWindowComesWholeInTheNext) {
  auto job = newJob();
  job->Write(std::string(65535, 'a') + "ä" + "z");
  auto first = job->status(0);
  EXPECT_EQ(first.output, std::string(65535, 'a'));
  auto second = job->status(first.offset);
  EXPECT_EQ(second.output, "äz");
  EXPECT_EQ(second.offset, 65538);
}

TEST(JobWindow, InvalidBytesAtTheEndOfAFinishedJobAreStillDelivered) {
  auto job = newJob();
  job->Write("ok\xc3");
  EXPECT_EQ(job->status(0).output, "ok");  // the rest of the character may still come
  job->finish(core::ProcessResult{});
  auto s = job->status(0);
  EXPECT_EQ(s.output, "ok\xc3");
  EXPECT_EQ(s.offset, 3);
}

// Finished jobs used to stay, output and all, until the access ended, so one long access that
// ran many jobs grew without bound.
TEST(JobTable, OnlyTheMostRecentFinishedJobsAreKept) {
  JobTable jobs(core::Context::background(), JobTable::Limits{.finished = 2});
  auto running = jobs.start("running", {"/bin/sh", "-c", "sleep 60"}, [](const Job&, int) {});
  ASSERT_TRUE(running) << running.error().message;
  std::vector<std::string> ids;
  std::weak_ptr<Job> oldest;
  for (int i = 0; i < 4; ++i) {
    std::promise<void> ended;
    auto job = jobs.start("job", {"/bin/sh", "-c", "printf out" + std::to_string(i)},
                          [&](const Job&, int) { ended.set_value(); });
    ASSERT_TRUE(job) << job.error().message;
    ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
    ids.push_back((*job)->id());
    if (i == 0) oldest = *job;
  }

  EXPECT_FALSE(jobs.find(ids[0]));
  EXPECT_FALSE(jobs.find(ids[1]));
  for (int i : {2, 3}) {
    auto kept = jobs.find(ids[i]);
    ASSERT_TRUE(kept) << "job " << i;
    auto s = kept->status(0);
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.output, "out" + std::to_string(i));
  }
  EXPECT_EQ(jobs.find((*running)->id()), *running) << "a running job is never forgotten";
  // Nothing holds the forgotten job once its thread has gone: its output is freed with it.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!oldest.expired() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(oldest.expired());
  jobs.close();
}

TEST(JobEnd, StatusAndErrors) {
  struct Case {
    const char* name;
    core::ProcessResult result;
    bool cancelFirst;
    int exit;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"exit 2", {.exitStatus = 2}, false, 2, ""},
           {"killed", {.exitStatus = -1, .error = core::Error{"context canceled"}}, true, -1, ""},
           {"not started",
            {.error = core::Error{"fork/exec /x: Permission denied"}},
            false,
            0,
            "fork/exec /x: Permission denied"},
       }) {
    auto job = newJob();
    if (c.cancelFirst) job->cancel();
    job->finish(c.result);
    auto s = job->status(0);
    EXPECT_TRUE(s.done) << c.name;
    EXPECT_EQ(s.exit, c.exit) << c.name;
    EXPECT_EQ(s.error, c.error) << c.name;
    EXPECT_TRUE(job->context()->done()) << c.name;
  }
}

TEST(JobEnd, DeadlineGivesTheTimeoutText) {
  auto job = std::make_shared<Job>("0123abcd", "",
                                   core::Context::withTimeout(core::Context::background(), 1ms));
  job->context()->wait();
  job->finish(core::ProcessResult{.exitStatus = -1, .error = core::Error{"timeout"}});
  auto s = job->status(0);
  EXPECT_EQ(s.exit, -1);
  EXPECT_EQ(s.error, "timeout after 60 minutes");
}

TEST(JobStatusJson, OmitsEmptyErrorAndFalseTruncated) {
  JobStatus s{.id = "0123abcd", .title = "", .output = "x", .offset = 1};
  EXPECT_EQ(core::dump(toJson(s)),
            R"({"id":"0123abcd","title":"","output":"x","offset":1,"done":false,"exit":0,)"
            R"("runningSeconds":0,"admin":false})");
  s.error = "timeout after 60 minutes";
  s.truncated = true;
  EXPECT_EQ(core::dump(toJson(s)),
            R"({"id":"0123abcd","title":"","output":"x","offset":1,"done":false,"exit":0,)"
            R"("error":"timeout after 60 minutes","runningSeconds":0,"admin":false,)"
            R"("truncated":true})");
}

TEST(ScriptCommand, ElevatesOnlyWhenAskedAndNotRootAlready) {
  platform::FakeDesktopActions actions;
  platform::FakeSystem system;
  const std::vector<std::string> plain = {"/bin/sh", "-c", "id"};
  system.uid = 1000;
  EXPECT_EQ(scriptCommand("id", false, actions, system), plain);
  EXPECT_TRUE(actions.elevatedScripts().empty());
  (void)scriptCommand("id", true, actions, system);
  EXPECT_EQ(actions.elevatedScripts(), std::vector<std::string>{"id"});
  system.uid = 0;
  EXPECT_EQ(scriptCommand("id", true, actions, system), plain);
  EXPECT_EQ(actions.elevatedScripts().size(), 1u);
}

TEST(Autostart, ExecutablePathMadeAbsolute) {
  EXPECT_EQ(absoluteExecutable("/opt/t/tarnu", "/home/k"), "/opt/t/tarnu");
  EXPECT_EQ(absoluteExecutable("./tarnu", "/home/k"), "/home/k/tarnu");
  EXPECT_EQ(absoluteExecutable("bin/tarnu", "/home/k"), "/home/k/bin/tarnu");
}

TEST(Autostart, ArrangeWritesTheEntryAndClearRemovesIt) {
  testing::TempDir tmp("tarnu-autostart");
  platform::FakeDesktopActions actions;
  platform::FakeSystem system;
  system.config = tmp.path() + "/config";
  system.executable = "/opt/Tarnu & Co/tarnu";
  EXPECT_EQ(arrangeAutostart(actions, system), kAutostartMethod);
  auto path = *actions.resumeEntryPath(system);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((tmp.path() + "/config/autostart").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  ClearAutostart(actions, system);
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  ClearAutostart(actions, system);  // nothing left: no error either
}

TEST(Autostart, Failures) {
  testing::TempDir tmp("tarnu-autostart");
  platform::FakeDesktopActions actions;
  platform::FakeSystem system;
  system.config = tmp.path();
  system.executable = "";
  EXPECT_EQ(arrangeAutostart(actions, system).error().message, "cannot find executable path");
  system.executable = "/opt/tarnu";
  std::ofstream(tmp.path() + "/autostart") << "a file where the folder belongs";
  auto blocked = arrangeAutostart(actions, system);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "mkdir " + tmp.path() + "/autostart: not a directory");
  system.config.reset();
  EXPECT_EQ(arrangeAutostart(actions, system).error().message, "$HOME is not defined");
}

TEST(Autostart, RenewalKeepsTheRebootWindowOnlyWhileItIsTheStoredOne) {
  const auto now = core::Timestamp::now();
  const auto reboot = now + 14min;
  struct Case {
    const char* name;
    core::Timestamp stored;
    core::Timestamp rebootUntil;
    core::Timestamp expected;
  };
  for (const auto& c : std::vector<Case>{
           {"no reboot", now + 1min, {}, now + 3min},
           {"after a reboot", reboot, reboot, reboot},
           {"reboot window nearly over", now + 2min, now + 2min, now + 3min},
           {"released since", {}, reboot, now + 3min},
           {"a new claim since", now + 3min, reboot, now + 3min},
       }) {
    EXPECT_EQ(renewedConsent(now, 3min, c.stored, c.rebootUntil), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tarnu::agentcore
