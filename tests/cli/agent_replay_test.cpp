// The real tarnu-agent program killed right after it acted on a command: once it is back and has
// resumed the supporter's access, the relay replays the command.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "core/encoding.h"
#include "core/files.h"
#include "core/json.h"
#include "e2e/e2e.h"
#include "protocol/message.h"
#include "relay/relay_server.h"
#include "support/agent_process.h"
#include "support/scoped.h"
#include "support/sealed_exec.h"

namespace tarnu::testing {
namespace {

using namespace std::chrono_literals;

core::ContextPtr deadline() { return core::Context::withTimeout(core::Context::background(), 30s); }

TEST(AgentReplay, CommandActedOnBeforeAKillDoesNotOpenAgainAfterTheRestart) {
  auto relay = relay::RelayServer::start({});
  ASSERT_TRUE(relay) << relay.error().message;
  TempDir home("tarnu-replay");
  const std::string received = home.path() + "/received";
  const std::string identity = home.path() + "/.config/Tarnu Fernwartung/agent.json";

  // Granted to Anna, who sends a file; the relay keeps her command.
  auto first = std::make_unique<AgentProcess>(TARNU_AGENT_BINARY, (*relay)->url(), home.path());
  auto link = (*relay)->nextAgent(deadline());
  ASSERT_TRUE(link);
  ASSERT_TRUE(first->waitForOutput("Ihr Sitzungscode", 20s)) << first->output();
  auto code = core::parse(*core::readWholeFile(identity))->value("code", "");
  ASSERT_FALSE(code.empty());
  auto anna = *e2e::NewKeyPair();
  protocol::Message claim;
  claim.type = "claim_request";
  claim.id = "c1";
  claim.op = "Anna";
  claim.keyCommit = *e2e::KeyCommitment(anna.Public(), "Anna");
  ASSERT_TRUE((*link)->send(claim));
  auto shown = (*link)->nextOfType(deadline(), "claim_key");
  ASSERT_TRUE(shown);
  protocol::Message reveal;
  reveal.type = "claim_reveal";
  reveal.id = "c1";
  reveal.key = anna.Public();
  ASSERT_TRUE((*link)->send(reveal));
  ASSERT_TRUE(first->waitForOutput("Zugriff erlauben?", 20s)) << first->output();
  ASSERT_TRUE(first->type("j"));
  auto granted = (*link)->nextOfType(deadline(), "claim_response");
  ASSERT_TRUE(granted && granted->allowed);
  auto crypto = *e2e::Derive(anna, shown->key, anna.Public(), shown->key, code, true);

  const auto put = sealedExec(*crypto, "put-1", "file_put",
                              {{"dir", received},
                               {"name", "note.txt"},
                               {"offset", "0"},
                               {"data", core::base64Encode(std::string("hallo"))},
                               {"final", "true"}});
  ASSERT_TRUE((*link)->send(put));
  auto done = (*link)->nextOfType(deadline(), "result");
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->error.empty()) << done->error;
  ASSERT_TRUE(std::filesystem::exists(received + "/note.txt"));

  // Killed before anything else could save its state; the file goes, as if never sent.
  first->signal(SIGKILL);
  ASSERT_TRUE(first->waitForExit(20s));
  first.reset();
  std::filesystem::remove(received + "/note.txt");

  (*relay)->setWelcomeOperator("Anna");
  AgentProcess second(TARNU_AGENT_BINARY, (*relay)->url(), home.path());
  link = (*relay)->nextAgent(deadline());
  ASSERT_TRUE(link);
  ASSERT_TRUE(second.waitForOutput("Verbindung wiederhergestellt", 20s)) << second.output();

  ASSERT_TRUE((*link)->send(put));
  auto replayed = (*link)->nextOfType(deadline(), "result");
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->error, "e2e: replayed message rejected");
  EXPECT_FALSE(std::filesystem::exists(received + "/note.txt"));

  // Anna's next command opens: the access did resume.
  ASSERT_TRUE((*link)->send(sealedExec(*crypto, "put-2", "file_put",
                                       {{"dir", received},
                                        {"name", "next.txt"},
                                        {"offset", "0"},
                                        {"data", core::base64Encode(std::string("ok"))},
                                        {"final", "true"}})));
  auto next = (*link)->nextOfType(deadline(), "result");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->error.empty()) << next->error;
  EXPECT_TRUE(std::filesystem::exists(received + "/next.txt"));
}

}  // namespace
}  // namespace tarnu::testing
