// The reboot tool through the relay: the kept consent, the resume entry, the "rebooting"
// message, the restart request, and the entry's removal at the next start.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "agentcore/reboot.h"
#include "integration/granted_fixture.h"
#include "platform/resume_entry.h"
#include "support/small_tmpfs.h"

namespace tarnu::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDryRunReply = "dry-run: würde jetzt neu starten (Autostart nach dem Login)";

class Reboot : public GrantedFixture {
 protected:
  void SetUp() override {
    GrantedFixture::SetUp();
    fs::create_directories(program_.substr(0, program_.rfind('/')));
    std::ofstream(program_) << "#!/bin/sh\n";
    system_->config = config_;
    system_->executable = program_;
    rebootDelay_ = 20ms;
  }
  std::string entryPath() const {
    return config_ + "/autostart/" + platform::resumeLabel() + ".desktop";
  }
  bool entryExists() const { return fs::exists(entryPath()); }
  std::optional<std::chrono::system_clock::duration> consentAhead() {
    auto until = core::Timestamp::parse(identityFile().value("consent_until", ""));
    if (!until || until->isZero()) return std::nullopt;
    return until->point() - std::chrono::system_clock::now();
  }

  TempDir home_{"tarnu-reboot"};
  const std::string config_ = home_.path() + "/config";
  // A bundle-less program in a folder whose name needs quoting in every format.
  const std::string program_ = home_.path() + "/Kunde & Co \"100%\" $x 'a\\b'/tarnu agent";
};

TEST_F(Reboot, DryRunKeepsTheConsentArrangesTheEntryAndDoesNotRestart) {
  ScopedEnv dryRun("TARNU_REBOOT_DRYRUN", "1");
  grant();
  auto reply = run("reboot");
  EXPECT_EQ(reply.output, kDryRunReply);
  EXPECT_EQ(reply.error, "");

  auto file = identityFile();
  EXPECT_EQ(file["consent_operator"], "Anna");
  EXPECT_FALSE(file.value("e2e", "").empty());
  auto ahead = consentAhead();
  ASSERT_TRUE(ahead);
  EXPECT_GT(*ahead, 14min + 50s);
  EXPECT_LE(*ahead, 15min);

  struct stat st {};
  ASSERT_EQ(::stat(entryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::ifstream in(entryPath());
  std::string entry((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(entry, platform::xdgAutostartEntry(program_, entryPath()));
  EXPECT_NE(entry.find(" \"" + home_.path() +
                       "/Kunde & Co \\\\\"100%%\\\\\" \\\\$x 'a\\\\\\\\b'/tarnu agent\" "),
            std::string::npos)
      << entry;

  auto acts = ui_->activities();
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[1].op, "Anna");
  EXPECT_EQ(acts[1].text, "startet den Computer neu");
  EXPECT_EQ(acts[1].detail, "Die Verbindung wird danach automatisch wiederhergestellt");
  auto rebooting = anna_->nextUnsolicited(deadline());
  ASSERT_TRUE(rebooting);
  EXPECT_EQ(protocol::encode(*rebooting), "{\"type\":\"rebooting\"}\n");

  // Long past the injected restart delay, no restart was asked for.
  std::this_thread::sleep_for(25 * rebootDelay_);
  EXPECT_EQ(actions_->restartRequests(), 0);
}

TEST_F(Reboot, RestartIsRequestedAfterTheReply) {
  ScopedEnv dryRun("TARNU_REBOOT_DRYRUN", "");
  grant();
  auto reply = run("reboot");
  EXPECT_EQ(reply.output,
            "Neustart in wenigen Sekunden. Wiederverbinden über: Autostart nach dem Login");
  EXPECT_TRUE(ui_->waitFor([&] { return actions_->restartRequests() == 1; }));
  EXPECT_TRUE(entryExists());
}

TEST_F(Reboot, RefusedWithoutAnOperator) {
  ScopedEnv dryRun("TARNU_REBOOT_DRYRUN", "1");
  grant();
  auto crypto = anna_->crypto();
  ASSERT_TRUE(anna_->release());
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  protocol::Message exec;
  exec.type = "exec";
  exec.id = "late-reboot";
  exec.tool = "reboot";
  exec.sealed = crypto->Seal("reboot", core::Json{{"args", core::Json::object()}}, 0)->text;
  // The relay would answer a released console itself; one that forwards it anyway:
  ASSERT_TRUE(link_->send(exec));
  auto result = nextOfType(link_, "result");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error, "access not granted by customer");
  EXPECT_TRUE(result->sealed.empty());
  EXPECT_FALSE(entryExists());
  EXPECT_FALSE(identityFile().contains("consent_operator"));
  EXPECT_FALSE(consentAhead());
}

TEST_F(Reboot, AnUnwritableEntryFailsAfterTheWindowIsStored) {
  ScopedEnv dryRun("TARNU_REBOOT_DRYRUN", "1");
  fs::create_directories(config_);
  std::ofstream(config_ + "/autostart") << "a file where the folder belongs";
  grant();
  auto reply = run("reboot");
  EXPECT_EQ(reply.error, "mkdir " + config_ + "/autostart: not a directory");
  EXPECT_EQ(reply.output, "");
  EXPECT_EQ(identityFile()["consent_operator"], "Anna");
  auto ahead = consentAhead();
  ASSERT_TRUE(ahead);
  EXPECT_GT(*ahead, 14min);
  EXPECT_EQ(ui_->activities().size(), 1u);  // no "startet den Computer neu"
  EXPECT_EQ(actions_->restartRequests(), 0);
}

// A failed write of the identity (a full disk) used to count as saved: the restart went ahead
// without its resume record and said it would reconnect, and commands that are saved first so
// that a replay after a crash cannot run them twice ran unsaved.
TEST_F(Reboot, AFullIdentityFolderRefusesTheRestartAndTheCommandsThatSaveFirst) {
  ScopedEnv dryRun("TARNU_REBOOT_DRYRUN", "1");
  std::string cannotMount;
  std::thread([&] {
    cannotMount = mountFullTmpfs(dir_);  // the session's threads, started here, see it
    if (cannotMount.empty()) grant();
  }).join();
  if (!cannotMount.empty()) GTEST_SKIP() << "no private tmpfs here (needs root): " << cannotMount;
  ASSERT_TRUE(anna_);
  const std::string noSpace = core::fsError("write", dir_ + "/.agent.json.tmp", ENOSPC);

  auto reply = run("reboot");
  EXPECT_EQ(reply.error, "cannot save the session for the restart: " + noSpace);
  EXPECT_EQ(reply.output, "");
  EXPECT_FALSE(entryExists());

  const std::string ran = home_.path() + "/ran";
  reply = run("run_command", {{"command", "touch '" + ran + "'"}});
  EXPECT_EQ(reply.error, "cannot save the session before acting: " + noSpace);
  EXPECT_FALSE(fs::exists(ran)) << "the command ran unsaved";
  EXPECT_EQ(ui_->activities().size(), 1u);  // none for the refused commands
  EXPECT_EQ(actions_->restartRequests(), 0);

  // Tools that change nothing and are never saved first still answer.
  EXPECT_EQ(run("chat_poll").error, "");
}

// Where nothing can be kept (the folder cannot be made), nothing is read at the next start
// either: the restart cannot keep its promise, but no older record can let a replay open, so
// commands run as before.
TEST_F(Reboot, AnIdentityFolderThatCannotBeMadeRefusesOnlyTheRestart) {
  ScopedEnv dryRun("TARNU_REBOOT_DRYRUN", "1");
  std::ofstream(home_.path() + "/file") << "a file where the folder belongs";
  auto e = env();
  e.system = system_;
  e.dataDir = home_.path() + "/file/identity";
  grantWith(e);
  ASSERT_TRUE(anna_);

  auto reply = run("reboot");
  EXPECT_EQ(reply.error,
            "cannot save the session for the restart: mkdir " + e.dataDir + ": not a directory");
  EXPECT_FALSE(entryExists());
  reply = run("run_command", {{"command", "echo ran"}});
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.output, "ran\n");
}

// The terminal front-end started at login removes the entry before it connects.
TEST_F(Reboot, TheNextStartRemovesTheEntryBeforeConnecting) {
  ScopedEnv dryRun("TARNU_REBOOT_DRYRUN", "1");
  grant();
  ASSERT_EQ(run("reboot").output, kDryRunReply);
  ASSERT_TRUE(entryExists());

  ScopedEnv xdg("XDG_CONFIG_HOME", config_);
  ScopedEnv relay("TARNU_RELAY", relay_->url());
  auto agentCtx = core::Context::withTimeout(core::Context::background(), 60s);
  auto agentRun = std::async(std::launch::async, [&] {
    return core::runProcess(agentCtx, {std::string(TARNU_BINARY_DIR) + "/src/cli/tarnu-agent"},
                            std::string());
  });
  auto link = agent();  // the restarted agent has connected ...
  EXPECT_TRUE(link);
  EXPECT_FALSE(entryExists());  // ... and the entry was gone by then
  agentCtx->cancel();
  agentRun.wait();
}

}  // namespace
}  // namespace tarnu::testing
