#include "integration/session_fixture.h"

#include <signal.h>

#include <fstream>

namespace tarnu::testing {
namespace {

class ExecFixture : public ClaimFixture {
 protected:
  void SetUp() override {
    ClaimFixture::SetUp();
    grantWith(env());
  }
  // Activities after the grant's own line.
  std::vector<agentcore::Activity> toolActivities() {
    auto all = ui_->activities();
    return {all.begin() + 1, all.end()};
  }
  static core::Json command(const std::string& line) { return {{"args", {{"command", line}}}}; }
};

struct Route {
  const char* tool;
  core::StringMap args;
  const char* activity;  // "" for none
  const char* detail;
  const char* error;
  friend void PrintTo(const Route& r, std::ostream* os) { *os << r.tool; }
};

class Routing : public ExecFixture, public ::testing::WithParamInterface<Route> {};

TEST_P(Routing, ActivityAndReply) {
  const Route& r = GetParam();
  actions_->clipboard.text = "clip";
  auto reply = run(r.tool, r.args);
  EXPECT_EQ(reply.plainError, "");
  EXPECT_EQ(reply.error, r.error);
  auto acts = toolActivities();
  if (std::string(r.activity).empty()) {
    EXPECT_TRUE(acts.empty());
  } else {
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0].op, "Anna");
    EXPECT_EQ(acts[0].text, r.activity);
    EXPECT_EQ(acts[0].detail, r.detail);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Exec, Routing,
    ::testing::Values(
        Route{"logs", {{"minutes", "5"}}, "liest Fehlerprotokolle", "letzte 5 Minuten", ""},
        Route{"logs",
              {{"minutes", "abc"}},
              "liest Fehlerprotokolle",
              "letzte abc Minuten",
              "minutes must be 1..1440"},
        Route{"list_dir", {{"path", "/"}}, "öffnet Ordner", "/", ""},
        Route{"services", {}, "liest Dienste", "", ""},
        Route{"processes", {}, "liest laufende Programme", "", ""},
        Route{"read_file", {{"path", "/etc/hostname"}}, "liest Datei", "/etc/hostname", ""},
        Route{"run_command", {{"command", ""}}, "führt Befehl aus", "", "command required"},
        Route{"system_info", {}, "liest Systeminformationen", "", ""},
        Route{"network_info", {}, "liest Netzwerkeinstellungen", "", ""},
        Route{"foo", {{"path", "/x"}}, "foo", "/x", "unknown tool \"foo\""},
        Route{"clip_get", {}, "liest Ihre Zwischenablage", "", ""},
        Route{"clip_set", {{"text", "hi"}}, "hat Text in Ihre Zwischenablage gelegt", "", ""},
        Route{"chat_send", {{"text", "Hallo"}}, "", "", ""}, Route{"chat_poll", {}, "", "", ""},
        Route{"file_get", {}, "", "", "open : no such file or directory"},
        Route{"file_get", {{"path", "/"}}, "", "", "ist ein Ordner"},
        Route{"file_put", {{"dir", "rel"}}, "", "", "dir must be absolute"},
        Route{"file_hash", {{"path", "/"}}, "", "", "ist ein Ordner"},
        Route{"file_hash", {{"path", "/dev/null"}}, "prüft eine Datei", "/dev/null", ""}),
    [](const auto& info) {
      return std::string(info.param.tool) + "_" + std::to_string(info.index);
    });

TEST_F(ExecFixture, RunCommandOutputAndExitStatus) {
  EXPECT_EQ(run("run_command", {{"command", "echo hi; echo err >&2; exit 3"}}).output,
            "hi\nerr\n\n[exit code 3]");
  auto acts = toolActivities();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].detail, "echo hi; echo err >&2; exit 3");
}

TEST_F(ExecFixture, DiagnosticOutputIsCutAt64KiB) {
  auto exact = run("run_command", {{"command", "head -c 65536 /dev/zero | tr '\\0' a"}});
  EXPECT_EQ(exact.output, std::string(65536, 'a'));
  auto over = run("run_command", {{"command", "head -c 65537 /dev/zero | tr '\\0' a"}});
  EXPECT_EQ(over.output, std::string(65536, 'a') + "\n...[gekürzt]");
  // A cut inside "ä" leaves half a character, which travels as U+FFFD.
  auto split = run("run_command",
                   {{"command", "head -c 65535 /dev/zero | tr '\\0' a; printf '\\303\\244'"}});
  EXPECT_EQ(split.output, std::string(65535, 'a') + "\xef\xbf\xbd\n...[gekürzt]");
  // The agent keeps only the beginning of a flood; the supporter sees the same cut.
  auto flood =
      run("run_command", {{"command", "head -c 100000000 /dev/zero | tr '\\0' a; exit 3"}});
  EXPECT_EQ(flood.output, std::string(65536, 'a') + "\n...[gekürzt]");
  EXPECT_EQ(flood.error, "");
}

TEST_F(ExecFixture, NetworkInfoFindsTheRelayOfTheSessionAnswering) {
  auto reply = run("network_info");
  EXPECT_EQ(reply.error, "");
  const std::string relay = relay_->url().substr(std::string("ws://").size());
  EXPECT_NE(reply.output.find("\nrelay " + relay + ": resolves to 127.0.0.1; answers\n"),
            std::string::npos)
      << reply.output;
}

TEST_F(ExecFixture, CommandStillRunningAtDeadlineTimesOut) {
  toolTimeout_ = 2s;  // long enough for a loaded machine to start the shell
  // The session was created with the default; make a fresh one that uses the short deadline.
  stopAll();
  code_ = ready();
  anna_ = console();
  ASSERT_TRUE(anna_->claim(deadline(), code_, "Anna")->allowed);
  auto begun = std::chrono::steady_clock::now();
  auto reply = run("run_command", {{"command", "echo started; sleep 100 | cat"}});
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
  EXPECT_EQ(reply.output, "started\n") << reply.plainError;
  EXPECT_EQ(reply.error, "timeout");

  // A child that left the command's process group and keeps the output pipe open dies with the
  // command: the reply comes when the shell ends, not at the deadline.
  const std::string pidFile = tmp_.path() + "/escaped.pid";
  begun = std::chrono::steady_clock::now();
  auto escaped = run(
      "run_command",
      {{"command", "setsid sh -c 'echo $$ >\"$0\"; exec sleep 1000' '" + pidFile +
                       "' & while [ ! -s '" + pidFile + "' ]; do sleep 0.01; done; echo left"}});
  EXPECT_EQ(escaped.output, "left\n") << escaped.plainError;
  EXPECT_EQ(escaped.error, "");
  std::ifstream pidText(pidFile);
  pid_t pid = 0;
  ASSERT_TRUE(pidText >> pid && pid > 0);
  auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, name, state;
    return !(stat >> pidField >> name >> state) || state == "Z";
  };
  EXPECT_TRUE(ui_->waitFor(gone)) << "the escaped child outlived its command";
  if (!gone()) ::kill(pid, SIGKILL);
}

TEST_F(ExecFixture, UnknownToolSavesCryptoSession) {
  std::string before = identityFile()["e2e"];
  auto reply = run("foo");
  EXPECT_EQ(reply.error, "unknown tool \"foo\"");
  std::string after = identityFile()["e2e"];
  EXPECT_NE(after, before);  // the export now carries the request's counter
  auto imported = e2e::Session::Import(after);
  EXPECT_TRUE(imported);
}

TEST_F(ExecFixture, NoAccessBeforeConsentOrAfterRelease) {
  ASSERT_TRUE(anna_->release());
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  auto crypto = e2e::Derive(*e2e::NewKeyPair(), e2e::NewKeyPair()->Public(),
                            e2e::NewKeyPair()->Public(), e2e::NewKeyPair()->Public(), code_, true);
  auto exec = sealedPayload(**crypto, "after-release", "run_command", command("touch /tmp/x"));
  ASSERT_TRUE(link_->send(exec));
  auto result = nextOfType(link_, "result");
  ASSERT_TRUE(result);
  EXPECT_EQ(protocol::encode(*result),
            "{\"type\":\"result\",\"id\":\"after-release\",\"error\":\"access not granted by "
            "customer\"}\n");
  EXPECT_EQ(ui_->activities().back().text, "hat die Sitzung beendet");
}

TEST_F(ExecFixture, ReplayedExecIsRefused) {
  auto crypto = anna_->crypto();
  auto exec = sealedPayload(*crypto, "once", "run_command", command("echo ran"));
  auto first = anna_->execRaw(deadline(), exec);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->sealed.empty());
  exec.id = "twice";
  auto second = anna_->execRaw(deadline(), exec);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->error, "e2e: replayed message rejected");
  EXPECT_TRUE(second->sealed.empty());
  EXPECT_EQ(toolActivities().size(), 1u);  // the replay ran nothing
}

TEST_F(ExecFixture, PlainArgsBesideSealedAreIgnored) {
  auto crypto = anna_->crypto();
  auto exec = sealedPayload(*crypto, "mixed", "run_command", command("echo sealed"));
  exec.args = {{"command", "echo plain"}};
  ASSERT_TRUE(link_->send(exec));  // straight to the agent, clear args included
  auto result = nextOfType(link_, "result");
  ASSERT_TRUE(result);
  auto opened = crypto->Open("run_command", result->sealed, true);
  ASSERT_TRUE(opened);
  EXPECT_EQ(core::parse(opened->payload)->at("output"), "sealed\n");
}

TEST_F(ExecFixture, PayloadThatIsNotJsonRunsWithoutArguments) {
  auto crypto = anna_->crypto();
  auto exec = sealedPayload(*crypto, "nojson", "read_file", core::Json("just text"));
  auto result = anna_->execRaw(deadline(), exec);
  ASSERT_TRUE(result);
  auto opened = crypto->Open("read_file", result->sealed, true);
  ASSERT_TRUE(opened);
  EXPECT_EQ(core::parse(opened->payload)->at("error"), "path required");
}

TEST_F(ExecFixture, ArgumentThatIsNoStringDropsOnlyItself) {
  auto crypto = anna_->crypto();
  core::Json payload = {{"args",
                         {{"command", "echo kept"},
                          {"minutes", 5},
                          {"flag", true},
                          {"nested", {{"x", 1}}},
                          {"list", core::Json::array({"a"})},
                          {"none", nullptr}}}};
  auto exec = sealedPayload(*crypto, "mixedtypes", "run_command", payload);
  auto result = anna_->execRaw(deadline(), exec);
  ASSERT_TRUE(result);
  auto opened = crypto->Open("run_command", result->sealed, true);
  ASSERT_TRUE(opened);
  auto body = core::parse(opened->payload);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("output"), "kept\n");
  EXPECT_FALSE(body->contains("error"));
  auto acts = toolActivities();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].detail, "echo kept");
}

TEST_F(ExecFixture, ChatBothWays) {
  auto session = sessions_.back();
  EXPECT_EQ(run("chat_poll").output, "null");
  ASSERT_TRUE(session->SendChat("  Hallo Anna  "));
  auto polled = core::parse(run("chat_poll").output);
  ASSERT_TRUE(polled && polled->is_array() && polled->size() == 1);
  EXPECT_EQ((*polled)[0]["from"], "customer");
  EXPECT_EQ((*polled)[0]["name"], "Sie");
  EXPECT_EQ((*polled)[0]["text"], "Hallo Anna");
  EXPECT_EQ(run("chat_poll").output, "null");

  EXPECT_EQ(run("chat_send", {{"text", "Guten Tag"}}).output, "ok");
  auto chats = ui_->chats();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[1].from, "supporter");
  EXPECT_EQ(chats[1].name, "Anna");
  EXPECT_EQ(chats[1].text, "Guten Tag");
  EXPECT_EQ(run("chat_poll").output, "null");  // the supporter's own line is not queued
}

TEST_F(ExecFixture, OutboxKeepsNewest200AndCutsLongLines) {
  auto session = sessions_.back();
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(session->SendChat("line " + std::to_string(i)));
  auto polled = core::parse(run("chat_poll").output);
  ASSERT_EQ(polled->size(), 200u);
  EXPECT_EQ((*polled)[0]["text"], "line 50");
  EXPECT_EQ((*polled)[199]["text"], "line 249");

  std::string umlauts;
  for (int i = 0; i < 5000; ++i) umlauts += "ä";
  ASSERT_TRUE(session->SendChat(umlauts));
  ASSERT_TRUE(session->SendChat(std::string(3999, 'a') + "ä"));
  polled = core::parse(run("chat_poll").output);
  EXPECT_EQ((*polled)[0]["text"].get<std::string>().size(), 4000u);
  EXPECT_EQ((*polled)[1]["text"], std::string(3999, 'a'));
}

TEST_F(ExecFixture, SendChatNeedsOperatorUnlessBlank) {
  auto session = sessions_.back();
  ASSERT_TRUE(anna_->release());
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  EXPECT_TRUE(session->SendChat("   "));
  auto refused = session->SendChat("hallo?");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "keine aktive Sitzung");
}

TEST_F(ExecFixture, ClipboardToolsUseDesktopActions) {
  actions_->clipboard.text = std::string(70000, 'c');
  EXPECT_EQ(run("clip_get").output.size(), 65536u);
  actions_->writeError = core::Error{"no clipboard"};
  auto set = run("clip_set");
  EXPECT_EQ(set.output, "ok");
  EXPECT_EQ(set.error, "no clipboard");
  EXPECT_EQ(actions_->clipboardWrites(), std::vector<std::string>{""});
}

}  // namespace
}  // namespace tarnu::testing
