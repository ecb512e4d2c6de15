#include "console/stream_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/files.h"
#include "pages/pages.h"
#include "relay/relay_server.h"

namespace tarnu::console {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Generous: how long a test waits for something that should happen at once.
constexpr int kWaitMs = 10'000;

// A connection to 127.0.0.1:port, or -1.
int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes, or nothing when it does not close in time.
std::optional<std::string> readToEnd(int fd) {
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return all;  // closed (or reset) by the server
    all.append(buffer, static_cast<std::size_t>(n));
  }
}

// A viewer server for a console that claimed nothing: enough for the page itself.
class ViewerServer : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds clientTimeout) {
    auto relay = relay::RelayServer::start({});
    ASSERT_TRUE(relay) << relay.error().message;
    relay_ = std::move(*relay);
    auto console = Console::connect(core::Context::withTimeout(core::Context::background(), 10s),
                                    relay_->url());
    ASSERT_TRUE(console) << console.error().message;
    console_ = std::move(*console);
    auto server = StreamServer::start(*console_, {.clientTimeout = clientTimeout});
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    // "http://127.0.0.1:PORT/TOKEN/"
    std::string url = server_->url();
    auto colon = url.rfind(':');
    auto slash = url.find('/', colon);
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
    pagePath_ = url.substr(slash);
  }

  std::optional<std::string> get(const std::string& path) {
    core::UniqueFd fd(connectTo(port_));
    if (!fd.valid()) return std::nullopt;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return std::nullopt;
    }
    return readToEnd(fd.get());
  }

  void TearDown() override {
    server_.reset();
    console_.reset();
    relay_.reset();
  }

  std::unique_ptr<relay::RelayServer> relay_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<StreamServer> server_;
  std::uint16_t port_ = 0;
  std::string pagePath_;
};

TEST_F(ViewerServer, PageOnlyUnderItsToken) {
  start(10s);
  struct Case {
    std::string path;
    std::string status;
  };
  for (const Case& c :
       {Case{pagePath_, "HTTP/1.1 200 OK"}, Case{pagePath_ + "?x=1", "HTTP/1.1 200 OK"},
        Case{"/", "HTTP/1.1 404 Not Found"},
        Case{"/0123456789abcdef0123456789abcdef/", "HTTP/1.1 404 Not Found"}}) {
    auto reply = get(c.path);
    ASSERT_TRUE(reply) << c.path;
    EXPECT_THAT(*reply, StartsWith(c.status + "\r\n")) << c.path;
    if (c.status.ends_with("200 OK")) {
      EXPECT_THAT(*reply, HasSubstr(pages::viewerPage()));
    }
  }
}

TEST_F(ViewerServer, SilentClientConnectedFirstDoesNotHoldUpThePage) {
  start(60s);  // far longer than the test waits: only serving clients apart can pass
  core::UniqueFd silent(connectTo(port_));
  ASSERT_TRUE(silent.valid());
  core::UniqueFd halfRequest(connectTo(port_));
  ASSERT_TRUE(halfRequest.valid());
  ASSERT_EQ(::send(halfRequest.get(), "GET / HT", 8, MSG_NOSIGNAL), 8);

  auto reply = get(pagePath_);
  ASSERT_TRUE(reply) << "no page while other clients are silent";
  EXPECT_THAT(*reply, StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ViewerServer, SilentClientIsDroppedAtTheDeadline) {
  start(300ms);
  core::UniqueFd silent(connectTo(port_));
  ASSERT_TRUE(silent.valid());
  auto rest = readToEnd(silent.get());
  ASSERT_TRUE(rest) << "still connected";
  EXPECT_EQ(*rest, "");
  auto reply = get(pagePath_);
  ASSERT_TRUE(reply);
  EXPECT_THAT(*reply, StartsWith("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace tarnu::console
