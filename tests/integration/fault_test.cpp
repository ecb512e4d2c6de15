// Faults with real processes and sockets: a relay that vanishes, never answers or stops reading,
// an identity writer killed mid-write.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agentcore/files.h"
#include "core/encoding.h"
#include "integration/session_fixture.h"
#include "support/raw_http.h"
#include "support/raw_peer.h"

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

// The port at the other end of a connected socket.
std::uint16_t peerPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Gives this process's TCP socket bound to `port` a send buffer of `bytes`.
bool shrinkSendBufferOfOwnSocket(std::uint16_t port, int bytes) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (fd <= 2 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != port) {
      continue;
    }
    found = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
  }
  ::closedir(fds);
  return found;
}

// Stands between the agent and the relay and passes the bytes both ways until told to stop
// reading what the agent sends, as a relay that stopped reading. Both buffers on the way are
// small (the agent runs in this process, so its end of the connection can be reached), so that
// one large reply alone fills them and its write stays stuck.
class StallingProxy {
 public:
  explicit StallingProxy(std::uint16_t relayPort)
      : relayPort_(relayPort), thread_([this] { run(); }) {}
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;
  ~StallingProxy() {
    ended_ = true;
    thread_.join();
  }

  std::string url() const { return listener_.url(); }
  void stopReadingTheAgent() { stalled_ = true; }
  // What the agent sent that waits unread here.
  int unreadFromAgent() const { return unread_; }
  bool agentBufferShrunk() const { return shrunk_; }

 private:
  static constexpr int kBuffer = 32 * 1024;

  void run() {
    core::UniqueFd agent(listener_.accept(20s));
    if (!agent.valid()) return;
    shrunk_ = shrinkSendBufferOfOwnSocket(peerPort(agent.get()), kBuffer);
    core::UniqueFd relay(connectTo(relayPort_));
    if (!relay.valid()) return;
    while (!ended_) {
      pollfd fds[2] = {{stalled_ ? -1 : agent.get(), POLLIN, 0}, {relay.get(), POLLIN, 0}};
      if (::poll(fds, 2, 20) < 0 && errno != EINTR) return;
      int unread = 0;
      if (::ioctl(agent.get(), FIONREAD, &unread) == 0) unread_ = unread;
      if (!pass(fds[0], agent.get(), relay.get()) || !pass(fds[1], relay.get(), agent.get())) {
        return;
      }
    }
  }

  // False once either side has closed.
  static bool pass(const pollfd& from, int in, int out) {
    if (!(from.revents & (POLLIN | POLLHUP | POLLERR))) return true;
    char buffer[65536];
    const ssize_t n = ::recv(in, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t m =
          ::send(out, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (m <= 0) return false;
      sent += m;
    }
    return true;
  }

  const std::uint16_t relayPort_;
  RawListener listener_{16, kBuffer};
  std::atomic<bool> stalled_ = false;
  std::atomic<bool> ended_ = false;
  std::atomic<bool> shrunk_ = false;
  std::atomic<int> unread_ = 0;
  std::thread thread_;  // last: starts after everything above exists
};

// A reply stuck on the socket holds the write lock that the goodbye waits for; only dropping the
// connection ends that write.
TEST_F(FaultFixture, StopEndsTheSessionWhileRepliesAreStuckOnARelayThatStoppedReading) {
  constexpr int kReplies = 8;
  TempDir files("tarnu-stalled");
  const std::string file = files.path() + "/large";
  const auto bytes = core::randomBytes(agentcore::kFileChunkLimit);
  ASSERT_TRUE(core::writeFileAtomic(file, std::string(bytes.begin(), bytes.end()), 0600));

  StallingProxy proxy(relay_->port());
  auto e = env();
  e.timings.byeTimeout = 1s;  // the keepalive (25 s) would end it far later
  startWith(e, proxy.url() + "/");
  link_ = agent();
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  ASSERT_TRUE(proxy.agentBufferShrunk());
  allowAll();
  auto anna = claimed(ui_->lastState().code, "Anna");
  ASSERT_TRUE(anna);

  proxy.stopReadingTheAgent();
  for (int i = 0; i < kReplies; ++i) {
    ASSERT_TRUE(link_->send(
        sealedExec(*anna->crypto(), "get-" + std::to_string(i), "file_get", {{"path", file}})));
  }
  // Reply bytes arriving while the proxy reads nothing: a reply far larger than both buffers is
  // being written, and that write can never finish.
  ASSERT_TRUE(waitUntil([&] { return proxy.unreadFromAgent() >= 4096; }));

  const auto stopped = std::chrono::steady_clock::now();
  sessions_.back()->Stop();
  ASSERT_EQ(runs_.back().wait_for(30s), std::future_status::ready) << "Run did not end";
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
  EXPECT_TRUE(runs_.back().get());
  EXPECT_EQ(ui_->lastState().phase, "ended");
  EXPECT_FALSE(identityFile().contains("consent_operator"));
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
