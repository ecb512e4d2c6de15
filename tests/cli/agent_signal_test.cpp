// The real tarnu-agent program against an in-process relay, ended by a signal as from a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/files.h"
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

// Whether sig waits, blocked, for the process to take it.
bool pending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
  }
  return false;
}

// Whether the process waits for a file lock that another holds.
bool waitsForALock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, arrow, kind, mode, access, owner;
    fields >> id >> arrow >> kind >> mode >> access >> owner;
    if (arrow == "->" && owner == std::to_string(pid)) return true;
  }
  return false;
}

// After a stop that hangs, the program used to ignore every further signal: they stayed blocked
// and nothing waited for them any more. Here the stop hangs behind the identity folder, whose
// lock another writer holds, before the agent even said hello.
TEST(AgentSignal, ASecondSignalEndsTheProgramWhenTheStopHangs) {
  auto relay = relay::RelayServer::start({});
  ASSERT_TRUE(relay) << relay.error().message;
  TempDir home("tarnu-cli");
  const std::string folder = home.path() + "/.config/Tarnu Fernwartung";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  core::UniqueFd locked(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(locked.valid());
  ASSERT_EQ(::flock(locked.get(), LOCK_EX), 0);

  AgentProcess agent(TARNU_AGENT_BINARY, (*relay)->url(), home.path());
  ASSERT_TRUE(agent.started());
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!waitsForALock(agent.pid()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(waitsForALock(agent.pid())) << agent.output();
  agent.signal(SIGINT);
  // Two signals sent at once could merge into one: the second goes once the first was taken.
  until = std::chrono::steady_clock::now() + 20s;
  while (pending(agent.pid(), SIGINT) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(pending(agent.pid(), SIGINT)) << "the first signal was never taken";

  agent.signal(SIGINT);
  auto status = agent.waitForExit(3s);  // the consent gets a second at most
  ASSERT_TRUE(status) << "the second signal did not end the program";
  EXPECT_EQ(*status, 128 + SIGINT) << "not ended by the second signal";
}

}  // namespace
}  // namespace tarnu::testing
