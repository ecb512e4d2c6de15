#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "protocol/message.h"
#include "protocol/websocket.h"
#include "relay/relay_server.h"
#include "support/raw_http.h"

namespace tarnu::relay {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using protocol::WebSocket;
using ::testing::StartsWith;

// What a test waits for at most; the relay answers far sooner.
constexpr auto kWait = 10s;

core::ContextPtr waitCtx() {
  return core::Context::withTimeout(core::Context::background(), kWait);
}

std::shared_ptr<WebSocket> dial(const core::ContextPtr& ctx, const RelayServer& relay,
                                const std::string& path) {
  auto socket = WebSocket::dial(ctx, relay.url() + path);
  return socket ? *socket : nullptr;
}

core::Result<> send(const core::ContextPtr& ctx, WebSocket& socket, const Message& m) {
  return socket.write(ctx, protocol::encode(m));
}

// The next message the peer sends, or one of type "none" when nothing (or no message) comes.
Message receive(const core::ContextPtr& ctx, WebSocket& socket) {
  auto text = socket.read(ctx);
  if (!text) return Message{.type = "none"};
  auto m = protocol::decode(*text);
  return m ? *m : Message{.type = "none"};
}

// Whether a message of this type comes; others before it are skipped (a release of the previous
// supporter may reach a returning agent first).
bool receives(const core::ContextPtr& ctx, WebSocket& socket, const std::string& type) {
  for (;;) {
    const Message m = receive(ctx, socket);
    if (m.type == type) return true;
    if (m.type == "none") return false;
  }
}

// An agent that has sent its hello; `code` is the one its welcome gave.
struct Agent {
  std::shared_ptr<WebSocket> socket;
  std::string code;
};

Agent connectAgent(const core::ContextPtr& ctx, const RelayServer& relay,
                   const std::string& secret) {
  Agent agent{dial(ctx, relay, "/agent/connect"), ""};
  if (!agent.socket) return agent;
  Message hello{.type = "hello", .hello = protocol::Hello{.secret = secret}};
  if (!send(ctx, *agent.socket, hello)) return agent;
  const Message welcome = receive(ctx, *agent.socket);
  if (welcome.type == "welcome") agent.code = welcome.code;
  return agent;
}

// A TCP connection that sends `prefix` of a request and then nothing, as a browser's spare one.
core::UniqueFd silentConnection(const RelayServer& relay, const std::string& prefix) {
  core::UniqueFd fd(testing::connectTo(relay.port()));
  if (fd.valid() && !prefix.empty()) {
    (void)::send(fd.get(), prefix.data(), prefix.size(), MSG_NOSIGNAL);
  }
  return fd;
}

const char* const kSilentPrefixes[] = {
    "",
    "GET / HTTP/1.1\r\n",
    "GET /console/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n",
};

template <class Fn>
std::chrono::steady_clock::duration timed(Fn fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::steady_clock::now() - start;
}

TEST(RelayConnections, AClaimForAnUnknownCodeIsAnsweredUnderItsId) {
  auto relay = RelayServer::start({});
  ASSERT_TRUE(relay) << relay.error().message;
  auto ctx = waitCtx();
  auto socket = dial(ctx, **relay, "/console/connect");
  ASSERT_TRUE(socket);
  ASSERT_TRUE(
      send(ctx, *socket, Message{.type = "claim", .id = "c1", .code = "000000000", .op = "Eva"}));
  Message answer = receive(ctx, *socket);
  EXPECT_EQ(answer.type, "error");
  EXPECT_EQ(answer.id, "c1");
  EXPECT_EQ(answer.error, "unknown code");
}

TEST(RelayConnections, SilentConnectionsHoldUpNoOtherHandshake) {
  auto relay = RelayServer::start({});
  ASSERT_TRUE(relay) << relay.error().message;
  std::vector<core::UniqueFd> silent;
  for (const char* prefix : kSilentPrefixes) {
    silent.push_back(silentConnection(**relay, prefix));
    ASSERT_TRUE(silent.back().valid());
  }
  auto ctx = waitCtx();

  Message answer;
  auto console = timed([&] {
    auto socket = dial(ctx, **relay, "/console/connect");
    if (socket && send(ctx, *socket, Message{.type = "claim", .code = "000000000", .op = "Eva"})) {
      answer = receive(ctx, *socket);
    }
  });
  EXPECT_EQ(answer.type, "error");
  EXPECT_EQ(answer.error, "unknown code");
  EXPECT_LT(console, 1s);

  Agent agent;
  auto welcomed = timed([&] { agent = connectAgent(ctx, **relay, std::string(64, 'a')); });
  EXPECT_EQ(agent.code.size(), 9u);
  EXPECT_LT(welcomed, 1s);

  std::optional<std::string> page;
  auto served = timed([&] { page = testing::httpGet((*relay)->port(), "/"); });
  ASSERT_TRUE(page);
  EXPECT_THAT(*page, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(served, 1s);
}

TEST(RelayConnections, SilentConnectionIsDroppedAtTheHandshakeDeadline) {
  auto relay = RelayServer::start({.handshakeTimeout = 200ms});
  ASSERT_TRUE(relay) << relay.error().message;
  for (const char* prefix : kSilentPrefixes) {
    auto fd = silentConnection(**relay, prefix);
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(testing::readToEnd(fd.get()), "") << prefix;  // closed, nothing said
  }
}

TEST(RelayConnections, HandshakeDeadlineDoesNotEndTheConnectionAfterIt) {
  constexpr auto kDeadline = 100ms;
  auto relay = RelayServer::start({.handshakeTimeout = kDeadline});
  ASSERT_TRUE(relay) << relay.error().message;
  auto ctx = waitCtx();
  auto agent = connectAgent(ctx, **relay, std::string(64, 'b'));
  ASSERT_FALSE(agent.code.empty());
  std::this_thread::sleep_for(3 * kDeadline);  // well past the handshake's deadline

  auto console = dial(ctx, **relay, "/console/connect");
  ASSERT_TRUE(console);
  ASSERT_TRUE(send(ctx, *console, Message{.type = "claim", .id = "c1", .code = agent.code}));
  EXPECT_TRUE(receives(ctx, *agent.socket, "claim_request"));
}

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Sanitizers keep freed memory on purpose, so only a plain build measures what stays.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// One supporter's visit to agent `agentNo`, which then leaves (to come back in a later round): a
// claim, answered in every other round, and a command the agent never answers (the relay answers
// it where the claim was not); who leaves first and how differs by round. Returns the step that
// failed, empty when none did.
std::string visit(const RelayServer& relay, int agentNo, int round) {
  auto ctx = waitCtx();
  auto agent = connectAgent(ctx, relay, std::string(64, static_cast<char>('a' + agentNo)));
  if (agent.code.empty()) return "agent welcomed";
  auto console = dial(ctx, relay, "/console/connect");
  if (!console) return "console connected";
  const std::string claimId = "claim" + std::to_string(round);
  if (!send(ctx, *console, Message{.type = "claim", .id = claimId, .code = agent.code}) ||
      !receives(ctx, *agent.socket, "claim_request")) {
    return "claim passed on";
  }
  const Message response{.type = "claim_response", .id = claimId, .allowed = true};
  if (round % 2 == 0 &&
      (!send(ctx, *agent.socket, response) || !receives(ctx, *console, "claim_response"))) {
    return "claim answered";
  }
  const Message exec{
      .type = "exec", .id = "x" + std::to_string(round), .tool = "ps", .sealed = "A"};
  if (!send(ctx, *console, exec)) return "command sent";
  // Only a console whose claim was granted speaks to the agent; the relay answers the others.
  if (round % 2 == 0 ? !receives(ctx, *agent.socket, "exec") : !receives(ctx, *console, "result")) {
    return round % 2 == 0 ? "command passed on" : "command answered by the relay";
  }
  auto leave = [&](WebSocket& socket) {
    if (round % 3 == 0) {
      socket.closeNow();
    } else {
      (void)socket.close(ctx, 1000, "");
    }
  };
  WebSocket& first = round % 4 < 2 ? *agent.socket : *console;
  leave(first);
  leave(&first == console.get() ? *agent.socket : *console);
  return "";
}

// Visits to several agents at once, as many rounds in all; the first failure, if any.
std::string visits(const RelayServer& relay, int rounds) {
  constexpr int kAtOnce = 10;  // agents, each of them visited and leaving again in turn
  std::mutex mu;
  std::string failure;
  std::vector<std::thread> visitors;
  for (int v = 0; v < kAtOnce; ++v) {
    visitors.emplace_back([&, v] {
      for (int round = v; round < rounds; round += kAtOnce) {
        auto failed = visit(relay, v, round);
        if (failed.empty()) continue;
        std::lock_guard lock(mu);
        if (failure.empty()) failure = "round " + std::to_string(round) + ": " + failed;
        return;
      }
    });
  }
  for (auto& visitor : visitors) visitor.join();
  return failure;
}

TEST(RelayConnections, AgentsAndConsolesThatLeaveLeaveNothingBehind) {
  constexpr int kRounds = 500;
  constexpr int kWarmUpRounds = 50;
  constexpr std::size_t kKeptBytes = 16 << 20;
  RelayServer::Options options;
  options.watchAgents = false;  // as the program runs it
  auto relay = RelayServer::start(options);
  ASSERT_TRUE(relay) << relay.error().message;
  auto settled = [&](std::size_t threads) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (threadCount() > threads || (*relay)->holdings() != RelayServer::Holdings{}) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  (void)waitCtx();  // starts the process's one deadline timer before the count
  const std::size_t threadsAtStart = threadCount();
  // The first visits grow what the process keeps for good (the allocator's arenas and caches), so
  // the memory is measured after them.
  ASSERT_EQ(visits(**relay, kWarmUpRounds), "");
  ASSERT_TRUE(settled(threadsAtStart));
  const std::size_t bytesAtStart = residentBytes();

  ASSERT_EQ(visits(**relay, kRounds), "");
  EXPECT_TRUE(settled(threadsAtStart))
      << threadCount() << " threads, " << threadsAtStart << " at the start";
  const auto held = (*relay)->holdings();
  EXPECT_EQ(held.agents, 0u);
  EXPECT_EQ(held.routes, 0u);
  EXPECT_EQ(held.attachments, 0u);
  EXPECT_EQ(held.unreadAgents, 0u);
  // Kept connections cost about 100 KiB each (their threads among them); what may stay is the
  // allocator's slack and the deadlines of the last seconds' calls.
  if (kMeasuresMemory) {
    EXPECT_LT(residentBytes(), bytesAtStart + kKeptBytes);
  }
}

}  // namespace
}  // namespace tarnu::relay
