// The real tarnu-agent program against an in-process relay, ended by a signal as from a terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "relay/relay_server.h"
#include "support/agent_process.h"
#include "support/scoped.h"

namespace tarnu::testing {
namespace {

using namespace std::chrono_literals;

std::string lastLine(const std::string& text) {
  auto end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  auto begin = text.rfind('\n', end);
  return text.substr(begin == std::string::npos ? 0 : begin + 1,
                     end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

struct SignalCase {
  const char* name;
  int signal;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class AgentSignal : public ::testing::TestWithParam<SignalCase> {};

// The program used to cancel the session right after asking it to stop, so the relay often never
// heard "bye" and the terminal never showed the end of the session. It was a race, hence rounds.
TEST_P(AgentSignal, SaysByeAndEndsTheSession) {
  auto relay = relay::RelayServer::start({});
  ASSERT_TRUE(relay) << relay.error().message;
  for (int round = 0; round < 15 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir home("tarnu-cli");
    AgentProcess agent(TARNU_AGENT_BINARY, (*relay)->url(), home.path());
    ASSERT_TRUE(agent.started());

    auto link = (*relay)->nextAgent(core::Context::withTimeout(core::Context::background(), 20s));
    ASSERT_TRUE(link) << "the agent did not connect";
    ASSERT_TRUE(agent.waitForOutput("Ihr Sitzungscode", 20s)) << agent.output();

    agent.signal(GetParam().signal);
    auto signalled = std::chrono::steady_clock::now();
    auto bye =
        (*link)->nextOfType(core::Context::withTimeout(core::Context::background(), 10s), "bye");
    EXPECT_TRUE(bye) << "no bye reached the relay";
    if (bye) {
      EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
    }
    auto status = agent.waitForExit(20s);
    ASSERT_TRUE(status) << "the agent did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(lastLine(agent.output()), "Sitzung beendet.") << agent.output();
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, AgentSignal,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT},
                                           SignalCase{"Terminate", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnu::testing
