#include "agentcore/access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

#include "agentcore/jobs.h"
#include "core/process.h"
#include "support/platform_fake/fake_bridge.h"
#include "support/recording_ui.h"

namespace tarnu::agentcore {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<e2e::Session> someCrypto() {
  auto ours = e2e::NewKeyPair();
  auto theirs = e2e::NewKeyPair();
  auto crypto =
      e2e::Derive(*ours, theirs->Public(), theirs->Public(), ours->Public(), "123", false);
  EXPECT_TRUE(crypto);
  return *crypto;
}

// The desktop and the person of an access, both recording what the access does to them.
struct AccessSurroundings {
  std::shared_ptr<platform::FakeBridge> bridge = std::make_shared<platform::FakeBridge>();
  std::shared_ptr<testing::RecordingUI> ui = std::make_shared<testing::RecordingUI>();
  std::atomic<int> changes = 0;

  Access::Env env() {
    return {.bridge = bridge, .ui = ui, .idle = {1h, 1h}, .changed = [this] { ++changes; }};
  }
};

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Access, NothingRegistersOnceItHasEnded) {
  AccessSurroundings around;
  Access access("Anna", someCrypto(), 0, core::Context::background(), around.env());
  ASSERT_TRUE(access.enter());
  access.cancel();
  EXPECT_TRUE(access.ended());
  EXPECT_TRUE(access.context()->done());
  EXPECT_FALSE(access.enter());
  std::shared_ptr<DirectStream> replaced;
  EXPECT_FALSE(access.adoptStream(nullptr, replaced));
  auto job = access.jobs().start("x", {"/bin/sh", "-c", "true"}, [](const Job&, int) {});
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().message, JobTable::kClosed);
}

TEST(Access, EndsWithItsConnection) {
  auto connection = core::Context::withCancel(core::Context::background());
  AccessSurroundings around;
  Access access("Anna", someCrypto(), 0, connection, around.env());
  connection->cancel();
  EXPECT_TRUE(access.ended());
  EXPECT_FALSE(access.enter());
}

TEST(Access, CloseWaitsForTheRunningToolsToReturn) {
  AccessSurroundings around;
  Access access("Anna", someCrypto(), 0, core::Context::background(), around.env());
  std::atomic<bool> returned = false;
  auto task = access.enter();
  ASSERT_TRUE(task);
  std::thread tool([&, task = std::move(*task)]() mutable {
    access.context()->wait();  // a tool that ends with the access, a little late
    std::this_thread::sleep_for(50ms);
    returned = true;
  });
  access.close();
  EXPECT_TRUE(returned);
  tool.join();
}

TEST(Access, ClosingEndsTheDesktopsSharingSessionOnceBeforeItWaitsForTheTools) {
  using Call = platform::FakeBridge::SessionCall;
  AccessSurroundings around;
  auto access =
      std::make_unique<Access>("Anna", someCrypto(), 0, core::Context::background(), around.env());
  access->beginDesktop();
  auto task = access->enter();
  ASSERT_TRUE(task);
  std::atomic<bool> sharingEndedFirst = false;
  std::thread tool([&, task = std::move(*task)]() mutable {
    access->context()->wait();
    // A dialog this tool might wait in is gone before the close waits for the tool.
    sharingEndedFirst = eventually([&] { return around.bridge->remoteSessionEnds() == 1; });
  });
  access->close();
  tool.join();
  EXPECT_TRUE(sharingEndedFirst);
  access->close();
  access.reset();
  const auto calls = around.bridge->sessionCalls();
  ASSERT_EQ(calls.size(), 2u) << "one begin, one end, however often it is closed";
  EXPECT_EQ(calls[1], (Call{Call::Kind::kEnd, calls[0].access}));
}

// Frames and input of a supporter may still arrive after their access ended; the person sees
// none of it.
TEST(Access, WhatItsPresenceIsToldOnceItEndedChangesNothingThePersonSees) {
  struct Mark {
    const char* what;
    std::function<void(Presence&, platform::Bridge&)> act;
  };
  const Mark marks[] = {
      {"a frame", [](Presence& p, platform::Bridge&) { p.viewed("Direktverbindung"); }},
      {"an input", [](Presence& p, platform::Bridge&) { p.controlled(); }},
      {"a request of the desktop", [](Presence& p, platform::Bridge& b) { p.beforeDesktop(b); }},
      {"the view's end", [](Presence& p, platform::Bridge&) { p.endView(); }},
  };
  for (const auto& mark : marks) {
    AccessSurroundings live;
    live.bridge->setAsksConsent(true);
    Access current("Anna", someCrypto(), 0, core::Context::background(), live.env());
    mark.act(*current.presence(), *live.bridge);
    EXPECT_TRUE(live.changes > 0 || !live.ui->activities().empty())
        << mark.what << " of a live access is shown";

    AccessSurroundings around;
    around.bridge->setAsksConsent(true);
    Access ended("Anna", someCrypto(), 0, core::Context::background(), around.env());
    Presence& presence = *ended.presence();
    presence.viewed();
    presence.controlled();
    const int changes = around.changes;
    const std::size_t activities = around.ui->activities().size();
    ended.cancel();
    EXPECT_FALSE(presence.viewing() || presence.controlling()) << "its end takes the flags down";
    mark.act(presence, *around.bridge);
    presence.tick(Presence::Clock::now() + 2h);
    EXPECT_FALSE(presence.viewing() || presence.controlling()) << mark.what;
    EXPECT_EQ(around.changes, changes) << mark.what;
    EXPECT_EQ(around.ui->activities().size(), activities) << mark.what;
  }
}

TEST(Access, ChatLinesWaitForTheSupporterUpToTheLimit) {
  AccessSurroundings around;
  Access access("Anna", someCrypto(), 0, core::Context::background(), around.env());
  EXPECT_TRUE(access.takeChat().empty());
  for (std::size_t i = 0; i <= Access::kOutboxLimit; ++i) {
    access.postChat(ChatMsg{core::Timestamp::now(), "customer", "Sie", std::to_string(i)});
  }
  const auto lines = access.takeChat();
  ASSERT_EQ(lines.size(), Access::kOutboxLimit);
  EXPECT_EQ(lines.front().text, "1") << "the oldest went";
  EXPECT_EQ(lines.back().text, std::to_string(Access::kOutboxLimit));
  EXPECT_TRUE(access.takeChat().empty()) << "each line is handed over once";
}

TEST(JobTable, RunningJobsAreCappedAndClosingEndsThemAll) {
  auto parent = core::Context::withCancel(core::Context::background());
  JobTable jobs(parent, JobTable::Limits{.running = 2, .deadline = 60s});
  std::atomic<int> ended = 0;
  std::vector<int> exits;
  std::mutex mu;
  auto onEnd = [&](const Job&, int exit) {
    std::lock_guard lock(mu);
    exits.push_back(exit);
    ++ended;
  };
  auto a = jobs.start("a", {"/bin/sh", "-c", "sleep 60"}, onEnd);
  auto b = jobs.start("b", {"/bin/sh", "-c", "sleep 60"}, onEnd);
  ASSERT_TRUE(a && b);
  auto c = jobs.start("c", {"/bin/sh", "-c", "sleep 60"}, onEnd);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, JobTable::kTooManyJobs);
  EXPECT_EQ(jobs.find((*a)->id()), *a);

  // A job that ended makes room again.
  (*a)->cancel();
  ASSERT_TRUE(eventually([&] { return ended == 1; }));
  auto d = jobs.start("d", {"/bin/sh", "-c", "sleep 60"}, onEnd);
  ASSERT_TRUE(d) << d.error().message;

  jobs.close();
  EXPECT_EQ(ended, 3) << "close returns once every job thread has reported";
  EXPECT_EQ(exits, (std::vector<int>{-1, -1, -1}));
  EXPECT_FALSE(jobs.find((*b)->id()));
}

TEST(JobTable, ProgramThatCannotStartIsRefusedAndNeverReported) {
  // Executable, but not a program the system can run: found in the path, its exec fails.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarnu-jobs-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto garbage = dir / "garbage";
  std::ofstream(garbage) << "\x01\x02 not a program";
  std::filesystem::permissions(garbage, std::filesystem::perms::owner_all);

  struct Case {
    std::string program;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"tarnu-no-such-program",
            "exec: \"tarnu-no-such-program\": executable file not found in $PATH"},
           {garbage.string(), "fork/exec " + garbage.string() + ": Exec format error"},
       }) {
    JobTable jobs(core::Context::background(), {});
    std::atomic<int> reported = 0;
    auto job = jobs.start("x", {c.program}, [&](const Job&, int) { ++reported; });
    ASSERT_FALSE(job) << c.program;
    EXPECT_EQ(job.error().message, c.error);
    jobs.close();  // waits for the job's thread
    EXPECT_EQ(reported, 0) << c.program;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnu::agentcore
