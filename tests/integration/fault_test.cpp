// Faults with real processes and sockets: a relay that vanishes or never answers, an identity
// writer killed mid-write.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "integration/session_fixture.h"
#include "protocol/raw_peer.h"

namespace tarnu::testing {
namespace {

using agentcore::State;

class FaultFixture : public ClaimFixture {};

// Gone, or a zombie nobody has collected yet: either way it runs no more.
bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(FaultFixture, RelayDroppedDuringACommandStopsItKeepsConsentAndResumesWithoutQuestion) {
  std::string code = ready();
  allowAll();
  auto anna = claimed(code, "Anna");
  const std::string pidFile = dir_ + "/command.pid";
  auto slow = sealedExec(*anna->crypto(), "slow", "run_command",
                         {{"command", "echo $$ >'" + pidFile + "'; exec sleep 60"}});
  ASSERT_TRUE(link_->send(slow));
  pid_t pid = 0;
  ASSERT_TRUE(waitUntil([&] {
    std::ifstream in(pidFile);
    return in >> pid && pid > 0;
  }));

  link_->drop();
  EXPECT_FALSE(result());
  EXPECT_EQ(ui_->lastState(), (State{.phase = "error", .message = "Verbindung getrennt."}));
  EXPECT_TRUE(waitUntil([&] { return processEnded(pid); })) << "the command outlived its relay";
  if (!processEnded(pid)) ::kill(pid, SIGKILL);
  EXPECT_EQ(identityFile()["consent_operator"], "Anna");

  start();
  link_ = agent();
  ASSERT_TRUE(ui_->waitForActivity("Verbindung wiederhergestellt"));
  EXPECT_EQ(ui_->lastState().phase, "active");
  EXPECT_EQ(ui_->lastState().op, "Anna");
  EXPECT_EQ(ui_->questions().size(), 1u);
  auto again = anna->exec(deadline(), "run_command", {{"command", "echo weiter"}});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->output, "weiter\n");
}

class SilentRelay : public SessionFixture {
 protected:
  RawListener silent_;  // takes connections into its backlog and never speaks
};

TEST_F(SilentRelay, ConnectingEndsAtTheConnectDeadline) {
  auto e = env();
  e.timings.connectTimeout = 2s;
  auto session = agentcore::Session::New(silent_.url() + "/", ui_, e);
  auto begun = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] { return session->Run(app_); });
  ASSERT_EQ(run.wait_for(15s), std::future_status::ready) << "still connecting after 15 s";
  EXPECT_FALSE(run.get());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 15s);
  EXPECT_EQ(ui_->lastState().phase, "error");
  EXPECT_EQ(ui_->lastState().message,
            "Verbindung zum Tarnu-Server fehlgeschlagen. Bitte Internetverbindung prüfen.");
}

TEST_F(SilentRelay, StopWhileConnectingEndsAtOnce) {
  auto e = env();
  e.timings.connectTimeout = 60s;  // only Stop can end the wait
  auto session = agentcore::Session::New(silent_.url() + "/", ui_, e);
  auto run = std::async(std::launch::async, [&] { return session->Run(app_); });
  ASSERT_TRUE(ui_->waitForPhase("connecting"));
  std::this_thread::sleep_for(200ms);  // well into the unanswered handshake
  auto stopped = std::chrono::steady_clock::now();
  session->Stop();
  ASSERT_EQ(run.wait_for(15s), std::future_status::ready) << "Stop did not end the connecting";
  (void)run.get();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
  EXPECT_NE(ui_->lastState().phase, "connecting");
}

// A writer killed at random moments, hundreds of times: the file it leaves is always a whole
// record with the secret of the first start, and at most the one temporary file lies beside it.
TEST(IdentityKill, KilledWriterLeavesACompleteFileWithTheSameSecret) {
  TempDir dir("tarnu-identity-kill");
  const std::string file = dir.path() + "/agent.json";
  auto secretNow = [&]() -> std::string {
    auto text = core::readWholeFile(file);
    if (!text) return "<unreadable>";
    auto json = core::parse(*text);
    if (!json || !json->is_object() || !json->contains("secret")) return "<broken: " + *text + ">";
    return (*json)["secret"].get<std::string>();
  };
  std::mt19937 random(16);
  std::string secret;
  int leftAfter = 0;  // kills that left the temporary file
  constexpr int kKills = 300;
  for (int i = 0; i < kKills; ++i) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(TARNU_IDENTITY_WRITER), const_cast<char*>(dir.path().c_str()),
                    nullptr};
    struct stat before {};
    (void)::stat(file.c_str(), &before);
    ASSERT_EQ(::posix_spawn(&pid, TARNU_IDENTITY_WRITER, nullptr, nullptr, argv, environ), 0);
    if (i == 0) {  // the first start makes the secret
      ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(file); }));
    } else if (i % 2 == 0) {
      // Every other kill lands in the loop of saves (each renames a new file into place), not
      // in the writer's start.
      ASSERT_TRUE(waitUntil([&] {
        struct stat now {};
        return ::stat(file.c_str(), &now) == 0 && now.st_ino != before.st_ino;
      }));
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string now = secretNow();
    if (i == 0) secret = now;
    ASSERT_EQ(now, secret) << "after kill " << i;
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename() != "agent.json") beside.push_back(entry.path().filename());
    }
    ASSERT_LE(beside.size(), 1u) << "after kill " << i << ": " << ::testing::PrintToString(beside);
    if (!beside.empty()) {
      EXPECT_EQ(beside.front(), ".agent.json.tmp") << "after kill " << i;
      EXPECT_EQ(std::filesystem::status(dir.path() + "/" + beside.front()).permissions() &
                    std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      ++leftAfter;
    }
  }
  EXPECT_EQ(secret.size(), 64u);
  RecordProperty("kills_that_left_the_temporary_file", leftAfter);
  std::printf("%d kills, %d of them left the temporary file\n", kKills, leftAfter);
}

}  // namespace
}  // namespace tarnu::testing
