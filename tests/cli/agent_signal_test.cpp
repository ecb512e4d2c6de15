// The real tarnu-agent program against an in-process relay, ended by a signal as from a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay_server.h"
#include "support/scoped.h"

extern char** environ;

namespace tarnu::testing {
namespace {

using namespace std::chrono_literals;

// The agent program with a private home, its standard output collected as it comes.
class AgentProcess {
 public:
  AgentProcess(const std::string& relay, const std::string& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      for (const char* name : {"TARNU_RELAY=", "HOME=", "XDG_CONFIG_HOME=", "TARNU_NO_UPDATE="})
        if (entry.starts_with(name)) entry.clear();
      if (!entry.empty()) env.push_back(entry);
    }
    env.push_back("TARNU_RELAY=" + relay);
    env.push_back("HOME=" + home);
    env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
    env.push_back("TARNU_NO_UPDATE=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = TARNU_AGENT_BINARY;
    char* argv[] = {path.data(), nullptr};

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(devnull, 0);
      ::dup2(out[1], 1);
      ::execve(path.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(devnull);
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }
  void signal(int sig) { ::kill(pid_, sig); }

  bool waitForOutput(const std::string& text, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos; });
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  // The exit status, or nothing when the program is still running after timeout.
  std::optional<int> waitForExit(std::chrono::seconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
};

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
    AgentProcess agent((*relay)->url(), home.path());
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
