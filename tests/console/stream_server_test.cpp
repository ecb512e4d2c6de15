#include "console/stream_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/files.h"
#include "pages/pages.h"
#include "relay/relay_server.h"
#include "support/raw_http.h"

namespace tarnu::console {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using tarnu::testing::connectTo;
using tarnu::testing::readToEnd;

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
    return tarnu::testing::httpGet(port_, path);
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
