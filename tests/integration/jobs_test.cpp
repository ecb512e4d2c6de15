// Script jobs through the relay: start, poll, cancel, release, elevation and the console's
// follower.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "console/job.h"
#include "integration/granted_fixture.h"
#include "platform/linux/linux.h"

namespace tarnu::testing {
namespace {

namespace fs = std::filesystem;

class Jobs : public GrantedFixture {
 protected:
  void SetUp() override {
    GrantedFixture::SetUp();
    grant();
  }

  // A job tool's reply as JSON; an error fails the test.
  core::Json call(const std::string& tool, const core::StringMap& args) {
    auto reply = run(tool, args);
    EXPECT_EQ(reply.error, "") << tool;
    EXPECT_EQ(reply.plainError, "") << tool;
    auto json = core::parse(reply.output);
    EXPECT_TRUE(json) << reply.output;
    return json ? *json : core::Json();
  }
  std::string start(const std::string& script, const std::string& title = "Test",
                    const std::string& admin = "") {
    auto reply = call("job_start", {{"script", script}, {"title", title}, {"admin", admin}});
    return reply.value("id", "");
  }
  core::Json status(const std::string& id, std::int64_t offset = 0) {
    return call("job_status", {{"id", id}, {"offset", std::to_string(offset)}});
  }
  // The status once the job is done, read from `offset`.
  core::Json finished(const std::string& id, std::int64_t offset = 0) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      auto s = status(id, offset);
      if (s.value("done", false)) return s;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return {};
  }
  const agentcore::Activity* activity(const std::string& text) {
    activities_ = ui_->activities();
    for (const auto& a : activities_) {
      if (a.text == text) return &a;
    }
    return nullptr;
  }
  std::vector<agentcore::Activity> activities_;
};

TEST_F(Jobs, StartReplyAndAScriptThatExitsWithTwo) {
  auto reply = call("job_start", {{"script", "echo eins; exit 2"}, {"title", "Prüfung"}});
  const std::string id = reply.value("id", "");
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(reply["title"], "Prüfung");
  EXPECT_EQ(reply["admin"], false);
  EXPECT_FALSE(reply.contains("truncated"));

  auto s = finished(id);
  EXPECT_EQ(s["output"], "eins\n");
  EXPECT_EQ(s["offset"], 5);
  EXPECT_EQ(s["exit"], 2);
  EXPECT_FALSE(s.contains("error"));
  EXPECT_EQ(s["admin"], false);
  ASSERT_TRUE(ui_->waitForActivity("Skript fertig: Prüfung"));
  ASSERT_TRUE(activity("startet Skript: Prüfung"));
  EXPECT_EQ(activity("startet Skript: Prüfung")->detail, "");
  EXPECT_EQ(activity("Skript fertig: Prüfung")->detail, "Exit 2");
  EXPECT_EQ(activity("Skript fertig: Prüfung")->op, "Anna");
}

TEST_F(Jobs, ThreeMillionBytesPolledAfterTheEnd) {
  const std::string id = start("yes 0123456789abcde | head -c 3000000");
  auto end = finished(id, 3000000);
  EXPECT_EQ(end["offset"], 3000000);
  EXPECT_EQ(end["exit"], 0);
  auto s = status(id, 0);
  EXPECT_EQ(s["truncated"], true);
  std::string expected;
  while (expected.size() < 65536) expected += "0123456789abcde\n";  // 902,848 is a multiple of 16
  EXPECT_EQ(s["output"], expected);
  EXPECT_EQ(s["offset"], 968384);
}

TEST_F(Jobs, WhatTheScriptLeftRunningEndsWithTheJob) {
  // A child in a session of its own keeps the output open; the job ends with its script anyway.
  const std::string id = start(
      "f=$(mktemp); setsid sh -c 'echo $$ >\"$0\"; exec sleep 300' \"$f\" & "
      "while [ ! -s \"$f\" ]; do sleep 0.01; done; cat \"$f\"; rm -f \"$f\"; echo end");
  auto s = finished(id);
  EXPECT_EQ(s["exit"], 0);
  const std::string output = s.value("output", "");
  ASSERT_TRUE(output.ends_with("end\n")) << output;
  const std::string pid = output.substr(0, output.find('\n'));
  ASSERT_FALSE(pid.empty());
  auto gone = [&] {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string pidField, name, state;
    return !(stat >> pidField >> name >> state) || state == "Z";
  };
  EXPECT_TRUE(ui_->waitFor(gone)) << "pid " << pid << " outlived its job";
  if (!gone()) ::kill(std::stoi(pid), SIGKILL);
}

TEST_F(Jobs, CancelKillsTheWholeGroupAndTheUntitledJobIsABefehl) {
  const std::string id = start("sleep 300 & echo $!; wait", "");
  ASSERT_TRUE(activity("startet Skript: Befehl"));
  std::string pid;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (pid.empty() && std::chrono::steady_clock::now() < until) {
    pid = status(id)["output"].get<std::string>();
  }
  ASSERT_FALSE(pid.empty());
  pid.pop_back();

  auto cancelled = call("job_cancel", {{"id", id}, {"offset", "0"}});
  EXPECT_EQ(cancelled["id"], id);
  ASSERT_TRUE(activity("Skript abgebrochen: "));
  ASSERT_TRUE(ui_->waitForActivity("Skript fertig: Befehl"));
  EXPECT_EQ(activity("Skript fertig: Befehl")->detail, "Exit -1");
  auto s = status(id);
  EXPECT_EQ(s["done"], true);
  EXPECT_EQ(s["exit"], -1);
  EXPECT_FALSE(s.contains("error"));
  // The background sleep went with the group (gone, or a zombie awaiting its reaper).
  auto gone = [&] {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string pidField, name, state;
    return !(stat >> pidField >> name >> state) || state == "Z";
  };
  EXPECT_TRUE(ui_->waitFor(gone));
  // Cancelling again, after the end, is harmless.
  EXPECT_EQ(call("job_cancel", {{"id", id}})["exit"], -1);
}

TEST_F(Jobs, RequestErrors) {
  struct Case {
    const char* tool;
    core::StringMap args;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"job_start", {{"script", " \n\t"}, {"title", "leer"}}, "empty script"},
           {"job_start", {}, "empty script"},
           {"job_status", {{"id", "deadbeef"}}, "unknown job"},
           {"job_cancel", {{"id", ""}}, "unknown job"},
       }) {
    auto reply = run(c.tool, c.args);
    EXPECT_EQ(reply.error, c.error) << c.tool;
    EXPECT_EQ(reply.plainError, "") << c.tool;
  }
  EXPECT_EQ(ui_->activities().size(), 1u);  // the grant's line only
}

TEST_F(Jobs, ReleaseStopsEveryJobAndForgetsThem) {
  const std::string first = start("sleep 300", "Lang");
  const std::string second = start("sleep 300", "Länger");
  ASSERT_TRUE(anna_->release());
  ASSERT_TRUE(ui_->waitForActivity("Skript fertig: Lang"));
  ASSERT_TRUE(ui_->waitForActivity("Skript fertig: Länger"));
  EXPECT_EQ(activity("Skript fertig: Lang")->detail, "Exit -1");
  ASSERT_TRUE(ui_->waitForPhase("ready"));

  anna_ = console();
  auto again = anna_->claim(deadline(), code_, "Anna");
  ASSERT_TRUE(again && again->allowed);
  for (const auto& id : {first, second}) {
    EXPECT_EQ(run("job_status", {{"id", id}}).error, "unknown job");
  }
}

TEST_F(Jobs, AdminWhenAlreadyRootRunsTheScriptDirectly) {
  system_->uid = 0;
  const std::string id = start("echo direkt", "Root", "true");
  auto s = finished(id);
  EXPECT_EQ(s["output"], "direkt\n");
  EXPECT_EQ(s["admin"], true);
  EXPECT_TRUE(actions_->elevatedScripts().empty());
  system_->uid = 1000;
  (void)finished(start("echo gefragt", "Admin", "true"));
  EXPECT_EQ(actions_->elevatedScripts(), std::vector<std::string>{"echo gefragt"});
  (void)finished(start("echo nicht", "Kein Admin", "TRUE"));  // only exactly "true" asks
  EXPECT_EQ(actions_->elevatedScripts().size(), 1u);
}

TEST_F(Jobs, ConsoleFollowsAJobToItsEnd) {
  // 300,000 bytes in pieces, then status 3: the follower gets every byte in order.
  const std::string script =
      "i=0; while [ $i -lt 3000 ]; do printf '%099d\\n' $i; i=$((i+1)); done; exit 3";
  std::string seen;
  auto end = console::followJob(*anna_, deadline(60s), {.script = script, .title = "Folgen"},
                                [&](std::string_view text) { seen += text; });
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(end->exit, 3);
  EXPECT_FALSE(end->cancelled);
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    std::string n = std::to_string(i);
    expected += std::string(99 - n.size(), '0') + n + "\n";
  }
  EXPECT_TRUE(seen == expected) << seen.size() << " bytes seen";
}

TEST_F(Jobs, ConsoleCancelsTheJobWhenInterrupted) {
  auto interrupt = core::Context::withCancel(core::Context::background());
  std::string seen;
  auto end = console::followJob(*anna_, interrupt,
                                {.script = "echo gestartet; sleep 300", .title = "Abbruch"},
                                [&](std::string_view text) {
                                  seen += text;
                                  if (seen.find("gestartet") != std::string::npos)
                                    interrupt->cancel();
                                });
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_TRUE(end->cancelled);
  EXPECT_EQ(end->exit, -1);
  EXPECT_EQ(seen, "gestartet\n");
  EXPECT_TRUE(activity("Skript abgebrochen: Abbruch"));
}

// The elevated shell of this desktop, a stand-in pkexec that records its arguments and runs
// them, receives the script exactly as the supporter wrote it.
class ElevatedJobs : public GrantedFixture {
 protected:
  void SetUp() override {
    GrantedFixture::SetUp();
    fs::create_directory(tmp_.path() + "/bin");
    const std::string pkexec = tmp_.path() + "/bin/pkexec";
    std::ofstream(pkexec) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '"
                          << tmp_.path() << "/pkexec.args'\nexec \"$@\"\n";
    fs::permissions(pkexec, fs::perms::owner_all);
    actionsOverride_ = platform::linuxDesktopActions("tester", TARNU_ELEVATED_HELPER);
    grant();
  }
  TempDir tmp_{"tarnu-pkexec"};
  ScopedEnv path_{"PATH", tmp_.path() + "/bin:/usr/bin:/bin"};
};

TEST_F(ElevatedJobs, QuotesAndBackslashesReachTheElevatedShellUnchanged) {
  const std::string script = "printf '%s\\n' \"a \\\"b\\\" \\\\c\" 'd\\e' \"$((6*7))\"";
  auto reply = run("job_start", {{"script", script}, {"title", "Admin"}, {"admin", "true"}});
  ASSERT_EQ(reply.error, "");
  const std::string id = core::parse(reply.output)->value("id", "");
  core::Json s;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    s = *core::parse(run("job_status", {{"id", id}}).output);
    if (s["done"] == true) break;
  }
  EXPECT_EQ(s["output"], "a \"b\" \\c\nd\\e\n42\n");
  EXPECT_EQ(s["exit"], 0);
  std::ifstream in(tmp_.path() + "/pkexec.args", std::ios::binary);
  std::string recorded((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(recorded, std::string(TARNU_ELEVATED_HELPER) + std::string("\0/bin/sh\0-c\0", 12) +
                          script + std::string(1, '\0'));
}

TEST_F(ElevatedJobs, TheActivityShowsTheFirstLineOfTheScriptTheSystemDialogDoesNotName) {
  auto reply =
      run("job_start",
          {{"script", "\n  echo eins\necho zwei"}, {"title", "Pflege"}, {"admin", "true"}});
  ASSERT_EQ(reply.error, "");
  auto activities = ui_->activities();
  auto started = std::find_if(activities.begin(), activities.end(),
                              [](const auto& a) { return a.text == "startet Skript: Pflege"; });
  ASSERT_NE(started, activities.end());
  EXPECT_EQ(started->detail, "echo eins");
}

TEST_F(ElevatedJobs, AMissingElevationProgramRefusesTheStart) {
  ScopedEnv noPath("PATH", tmp_.path() + "/empty");
  auto reply = run("job_start", {{"script", "id"}, {"admin", "true"}});
  EXPECT_EQ(reply.error, "exec: \"pkexec\": executable file not found in $PATH");
  EXPECT_EQ(ui_->activities().size(), 1u);  // no job, no activity
}

}  // namespace
}  // namespace tarnu::testing
