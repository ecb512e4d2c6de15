#include "protocol/websocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "protocol/relay_connection.h"
#include "support/raw_peer.h"

namespace tarnu::protocol {
namespace {

using namespace std::chrono_literals;
using core::Context;
using testing::detachedTask;
using testing::RawConnection;
using testing::RawListener;

// A name that takes until the test lets it go.
class SlowResolver {
 public:
  SlowResolver() : state_(std::make_shared<State>()) {}
  ~SlowResolver() { release(); }
  void release() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }
  WebSocket::Resolver resolver() const {
    return [state = state_](const std::string&) -> core::Result<std::vector<std::string>> {
      std::unique_lock lock(state->mu);
      state->cv.wait(lock, [&] { return state->released; });
      return std::vector<std::string>{"127.0.0.1"};
    };
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

// A listener whose backlog is full: a new connection attempt gets no answer at all.
class FullListener {
 public:
  FullListener() : listener_(0) {
    for (int i = 0; i < 8; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(listener_.port());
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 200) != 1) break;  // this one already waits: the backlog is full
    }
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
  }
  std::string url() const { return listener_.url(); }

 private:
  RawListener listener_;
  std::vector<int> fillers_;
};

enum class Stage { kResolve, kConnect, kTls, kHandshake };
enum class Ending { kCancel, kDeadline };

struct DialCase {
  const char* name;
  Stage stage;
  Ending ending;
};
void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }

class DialEnds : public ::testing::TestWithParam<DialCase> {};

TEST_P(DialEnds, WhenItsContextEndsWhateverStepIsRunning) {
  const auto& c = GetParam();
  RawListener silent;  // accepts TCP, never answers
  std::unique_ptr<FullListener> full;
  SlowResolver slow;
  WebSocket::Resolver resolver;
  std::string url = silent.url();
  switch (c.stage) {
    case Stage::kResolve:
      resolver = slow.resolver();
      url = "ws://relay.test:" + std::to_string(silent.port());
      break;
    case Stage::kConnect:
      full = std::make_unique<FullListener>();
      url = full->url();
      break;
    case Stage::kTls:
      url = silent.url("wss");
      break;
    case Stage::kHandshake:
      break;
  }
  auto ctx = c.ending == Ending::kDeadline ? Context::withTimeout(Context::background(), 300ms)
                                           : Context::withCancel(Context::background());
  auto started = std::chrono::steady_clock::now();
  auto dialed = detachedTask([ctx, url, resolver] { return WebSocket::dial(ctx, url, resolver); });
  if (c.ending == Ending::kCancel) {
    EXPECT_EQ(dialed.wait_for(300ms), std::future_status::timeout) << "dial ended by itself";
    ctx->cancel();
  }
  ASSERT_EQ(dialed.wait_for(10s), std::future_status::ready) << "dial outlived its context";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto result = dialed.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            c.ending == Ending::kDeadline ? Context::kDeadlineExceeded : Context::kCanceled);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DialEnds,
    ::testing::Values(DialCase{"CancelWhileResolving", Stage::kResolve, Ending::kCancel},
                      DialCase{"DeadlineWhileResolving", Stage::kResolve, Ending::kDeadline},
                      DialCase{"CancelWhileConnecting", Stage::kConnect, Ending::kCancel},
                      DialCase{"DeadlineWhileConnecting", Stage::kConnect, Ending::kDeadline},
                      DialCase{"CancelDuringTls", Stage::kTls, Ending::kCancel},
                      DialCase{"DeadlineDuringTls", Stage::kTls, Ending::kDeadline},
                      DialCase{"CancelDuringHandshake", Stage::kHandshake, Ending::kCancel},
                      DialCase{"DeadlineDuringHandshake", Stage::kHandshake, Ending::kDeadline}),
    [](const auto& info) { return std::string(info.param.name); });

// A cancel that landed while the system resolver was looking up the name used to be lost: the
// dial then waited for a handshake answer that never came.
TEST(WebSocketDial, CancelDuringSystemResolveIsNotLost) {
  RawListener silent(1024);
  const std::string url = "ws://localhost:" + std::to_string(silent.port());
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    auto ctx = Context::withCancel(Context::background());
    auto dialed = detachedTask([ctx, url] { return WebSocket::dial(ctx, url); });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 1500));
    ctx->cancel();
    ASSERT_EQ(dialed.wait_for(10s), std::future_status::ready) << "round " << i;
    EXPECT_FALSE(dialed.get());
    // Keep the backlog from filling up.
    while (true) {
      int fd = silent.accept(0ms);
      if (fd < 0) break;
      ::close(fd);
    }
  }
}

TEST(WebSocketDial, ResolverErrorIsReported) {
  auto ctx = Context::withTimeout(Context::background(), 10s);
  auto result = WebSocket::dial(ctx, "ws://relay.test:1",
                                [](const std::string&) -> core::Result<std::vector<std::string>> {
                                  return core::fail("no such host");
                                });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "no such host");
}

// A client connected to a hand-written server.
struct Pair {
  static Pair open(int receiveBuffer = 0) {
    Pair p;
    p.listener = std::make_unique<RawListener>(16, receiveBuffer);
    auto dialed = detachedTask([url = p.listener->url()] {
      return WebSocket::dial(Context::withTimeout(Context::background(), 10s), url);
    });
    int fd = p.listener->accept(10s);
    EXPECT_GE(fd, 0);
    p.server = std::make_shared<RawConnection>(fd);
    EXPECT_TRUE(p.server->upgrade(10s));
    EXPECT_EQ(dialed.wait_for(10s), std::future_status::ready);
    auto socket = dialed.get();
    EXPECT_TRUE(socket) << (socket ? "" : socket.error().message);
    if (socket) p.client = *socket;
    return p;
  }
  std::unique_ptr<RawListener> listener;
  std::shared_ptr<RawConnection> server;
  std::shared_ptr<WebSocket> client;
};

enum class Closing { kCloseNow, kClose, kUnparsableMessage };

struct PingCase {
  const char* name;
  Closing closing;
};
void PrintTo(const PingCase& c, std::ostream* os) { *os << c.name; }

class PingWaiter : public ::testing::TestWithParam<PingCase> {};

// A ping waits for its pong; a connection closed meanwhile used to leave it waiting for ever.
TEST_P(PingWaiter, FailsWhenTheConnectionCloses) {
  auto pair = Pair::open();
  ASSERT_TRUE(pair.client);
  auto client = pair.client;
  auto ping = detachedTask([client] { return client->ping(Context::background()); });
  auto frame = pair.server->readFrame(10s);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->opcode, RawConnection::kPing);

  std::future<bool> closing;
  switch (GetParam().closing) {
    case Closing::kCloseNow:
      client->closeNow();
      break;
    case Closing::kClose:
      closing = detachedTask([client] {
        return static_cast<bool>(client->close(Context::background(), 1000, "bye"));
      });
      break;
    case Closing::kUnparsableMessage:
      ASSERT_TRUE(pair.server->sendFrame(RawConnection::kText, "not json"));
      closing = detachedTask([client] {
        RelayConnection relay(client);
        return static_cast<bool>(relay.read(Context::background()));
      });
      break;
  }
  ASSERT_EQ(ping.wait_for(10s), std::future_status::ready) << "ping still waiting";
  EXPECT_FALSE(ping.get());
  if (closing.valid()) {
    EXPECT_EQ(closing.wait_for(10s), std::future_status::ready);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Closings, PingWaiter,
    ::testing::Values(PingCase{"CloseNow", Closing::kCloseNow}, PingCase{"Close", Closing::kClose},
                      PingCase{"UnparsableMessage", Closing::kUnparsableMessage}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocketPing, PongAnswersIt) {
  auto pair = Pair::open();
  ASSERT_TRUE(pair.client);
  auto client = pair.client;
  auto reading = detachedTask(
      [client] { return client->read(Context::withTimeout(Context::background(), 20s)); });
  auto ping = detachedTask(
      [client] { return client->ping(Context::withTimeout(Context::background(), 20s)); });
  auto frame = pair.server->readFrame(10s);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->opcode, RawConnection::kPing);
  ASSERT_TRUE(pair.server->sendFrame(0xA, frame->payload));
  ASSERT_EQ(ping.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ping.get());
  ASSERT_TRUE(pair.server->sendFrame(RawConnection::kText, "{}"));
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
}

// The relay reads our bytes slowly, as over a slow uplink, and the ping waits behind a large
// reply. The ping's period is short, so the link is alive only by what moves on it.
constexpr auto kPingPeriod = 500ms;
// More than the kernel buffers of both sides hold, so the write ends only once the peer read it.
constexpr std::size_t kReplySize = 8 * 1024 * 1024;
// Two loopback segments at least, or the sender waits for a window it never gets offered.
constexpr int kPeerBuffer = 128 * 1024;
constexpr std::size_t kPeerRead = 64 * 1024;  // per kPeerPause: about 3 MB/s, 2.5 s for the reply
constexpr auto kPeerPause = 20ms;

struct Answer {
  const char* name;
  int opcode;  // what the peer sends once it has read the ping
};
void PrintTo(const Answer& a, std::ostream* os) { *os << a.name; }
class SlowUplink : public ::testing::TestWithParam<Answer> {};

TEST_P(SlowUplink, PingWaitsBehindALargeReplyWhileItsBytesStillMove) {
  auto pair = Pair::open(kPeerBuffer);
  ASSERT_TRUE(pair.client);
  auto client = pair.client;
  auto server = pair.server;
  server->pace(kPeerRead, kPeerPause);
  auto reading = detachedTask(
      [client] { return client->read(Context::withTimeout(Context::background(), 60s)); });
  auto writing = detachedTask([client] {
    return client->write(Context::withTimeout(Context::background(), 60s),
                         std::string(kReplySize, 'r'), true);
  });
  const int answer = GetParam().opcode;
  auto peer = detachedTask([server, answer] {
    std::size_t reply = 0;  // the reply may come in fragments
    while (auto frame = server->readFrame(60s)) {
      if (frame->opcode != RawConnection::kPing) {
        reply += frame->payload.size();
        continue;
      }
      return reply == kReplySize &&
             server->sendFrame(answer, answer == 0xA ? frame->payload : "{}");
    }
    return false;
  });
  // The ping goes out once the reply is on its way, behind it.
  const std::size_t handshake = server->received();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (server->received() <= handshake + kPeerRead && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(server->received(), handshake + kPeerRead);
  auto pinged = client->ping(Context::withTimeout(Context::background(), kPingPeriod));
  EXPECT_TRUE(pinged) << "dropped while the reply still moved: " << pinged.error().message;
  ASSERT_EQ(writing.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(writing.get());
  ASSERT_EQ(peer.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(peer.get());
  client->closeNow();
  reading.wait_for(10s);
}

INSTANTIATE_TEST_SUITE_P(Answers, SlowUplink,
                         ::testing::Values(Answer{"Pong", 0xA},
                                           Answer{"AnyFrame", RawConnection::kText}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocketPing, FailsAndDropsTheLinkWhenNothingMoves) {
  auto pair = Pair::open(kPeerBuffer);  // a peer that never reads
  ASSERT_TRUE(pair.client);
  auto client = pair.client;
  auto reading = detachedTask(
      [client] { return client->read(Context::withTimeout(Context::background(), 60s)); });
  auto writing = detachedTask([client] {
    return client->write(Context::withTimeout(Context::background(), 60s),
                         std::string(kReplySize, 'r'), true);
  });
  auto ping = detachedTask(
      [client] { return client->ping(Context::withTimeout(Context::background(), kPingPeriod)); });
  ASSERT_EQ(ping.wait_for(30s), std::future_status::ready) << "a stalled link kept the ping";
  auto pinged = ping.get();
  ASSERT_FALSE(pinged);
  EXPECT_EQ(pinged.error().message, Context::kDeadlineExceeded);
  ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(writing.get()) << "the connection outlived its failed ping";
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
}

enum class PeerAfterClose { kAnswers, kKeepsSending };

struct CloseCase {
  const char* name;
  std::string first;  // a message sent before the large one, if any
  int code;
  std::string reason;
  PeerAfterClose peer;
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseStatus : public ::testing::TestWithParam<CloseCase> {};

// The relay is still sending a large message when the agent gives up on the connection: the
// status must reach it anyway, and the agent must not wait for the relay to stop.
TEST_P(CloseStatus, ReachesAPeerThatIsStillSending) {
  const auto& c = GetParam();
  auto pair = Pair::open();
  ASSERT_TRUE(pair.client);
  auto relay = std::make_shared<RelayConnection>(pair.client);
  relay->setReadLimit(RelayConnection::kReadLimit);
  auto reading = detachedTask([relay] {
    return static_cast<bool>(relay->read(Context::withTimeout(Context::background(), 60s)));
  });

  auto closeSeen = std::make_shared<std::atomic<bool>>(false);
  auto server = pair.server;
  struct Sent {
    int pieces = 0;
    bool failed = false;  // a write met a reset
  };
  auto sending = detachedTask([server, closeSeen, c] {
    Sent sent;
    if (!c.first.empty() && !server->sendFrame(RawConnection::kText, c.first)) {
      sent.failed = true;
      return sent;
    }
    const std::string piece(256 * 1024, 'x');
    auto until = std::chrono::steady_clock::now() + 20s;
    // More than 4 MiB in pieces of one message, and on after the close frame came.
    int afterClose = 0;
    while (std::chrono::steady_clock::now() < until) {
      // Like a busy relay, it takes a while (a few more pieces) to react to the close frame.
      if (*closeSeen && c.peer == PeerAfterClose::kAnswers && ++afterClose > 8) break;
      int opcode = sent.pieces == 0 ? RawConnection::kBinary : RawConnection::kContinuation;
      if (!server->sendFrame(opcode, piece, false)) {
        sent.failed = true;
        return sent;
      }
      ++sent.pieces;
      if (sent.pieces > 16) std::this_thread::sleep_for(2ms);
    }
    if (c.peer == PeerAfterClose::kAnswers) {
      // A peer that follows the closing handshake never meets a reset on the way.
      sent.failed = !server->sendClose(c.code);
      server->shutdownWrite();
    }
    return sent;
  });

  std::optional<RawConnection::Frame> frame;
  while ((frame = server->readFrame(15s)) && frame->opcode != RawConnection::kClose) {
  }
  *closeSeen = true;
  ASSERT_TRUE(frame) << "no close frame reached the peer";
  EXPECT_EQ(frame->closeCode(), c.code);
  EXPECT_EQ(frame->closeReason(), c.reason);
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << "read still waiting";
  EXPECT_FALSE(reading.get());
  ASSERT_EQ(sending.wait_for(30s), std::future_status::ready);
  Sent sent = sending.get();
  if (c.peer == PeerAfterClose::kAnswers) {
    EXPECT_FALSE(sent.failed) << "the peer's writes met a reset before it could answer the close";
    EXPECT_TRUE(server->endsInOrder(10s)) << "connection reset instead of closed";
  }
  if (c.first.empty()) {
    EXPECT_GT(sent.pieces, 16);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, CloseStatus,
    ::testing::Values(CloseCase{"TooBigPeerAnswers", "", 1009, "", PeerAfterClose::kAnswers},
                      CloseCase{"TooBigPeerKeepsSending", "", 1009, "",
                                PeerAfterClose::kKeepsSending},
                      CloseCase{"UnparsablePeerAnswers", "not json", 1007,
                                "failed to unmarshal JSON", PeerAfterClose::kAnswers},
                      CloseCase{"UnparsablePeerKeepsSending", "[1]", 1007,
                                "failed to unmarshal JSON", PeerAfterClose::kKeepsSending}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocketRead, MessageOfExactlyTheLimitIsRead) {
  auto pair = Pair::open();
  ASSERT_TRUE(pair.client);
  pair.client->setReadLimit(RelayConnection::kReadLimit);
  const std::string big(RelayConnection::kReadLimit, 'a');
  auto client = pair.client;
  auto reading = detachedTask(
      [client] { return client->read(Context::withTimeout(Context::background(), 30s)); });
  ASSERT_TRUE(pair.server->sendFrame(RawConnection::kBinary, big.substr(0, 1000), false));
  ASSERT_TRUE(pair.server->sendFrame(RawConnection::kContinuation, big.substr(1000)));
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  auto text = reading.get();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->size(), big.size());
}

}  // namespace
}  // namespace tarnu::protocol
