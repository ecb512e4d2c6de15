#include "console/page_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/files.h"
#include "pages/pages.h"
#include "support/raw_http.h"

namespace tarnu::console {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::headerOf;
using ::testing::Not;
using ::testing::StartsWith;

std::uint16_t portOf(const std::string& url) {
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// Whether something answers a connection to `address`:`port`.
bool accepts(const char* address, std::uint16_t port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

TEST(SupporterPageServer, ServesThePageThatSpeaksOnlyToTheRelayOn127001Only) {
  auto server = PageServer::start({.relayUrl = "ws://127.0.0.1:8765/"});
  ASSERT_TRUE(server) << server.error().message;
  const std::string url = (*server)->url();
  ASSERT_THAT(url, StartsWith("http://127.0.0.1:"));
  const std::uint16_t port = portOf(url);
  // Every address of 127.0.0.0/8 reaches this machine; only 127.0.0.1 is listened on.
  EXPECT_TRUE(accepts("127.0.0.1", port));
  EXPECT_FALSE(accepts("127.0.0.2", port));

  const std::string endpoint = "ws://127.0.0.1:8765/console/connect";
  auto page = testing::httpGet(port, "/");
  ASSERT_TRUE(page);
  EXPECT_THAT(*page, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*page, EndsWith("\r\n\r\n" + pages::supporterPageFor(endpoint)));
  EXPECT_THAT(*page, HasSubstr("<meta name=\"tarnu-relay\" content=\"" + endpoint + "\">"));
  EXPECT_EQ(headerOf(*page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(headerOf(*page, "Content-Security-Policy"),
              AllOf(StartsWith("default-src 'none'; script-src 'sha256-"),
                    HasSubstr("; connect-src " + endpoint + "; "), HasSubstr("frame-src 'self';"),
                    HasSubstr("frame-ancestors 'none';"), Not(HasSubstr("unsafe-inline"))));

  auto viewer = testing::httpGet(port, "/viewer?via=parent&display=0");
  ASSERT_TRUE(viewer);
  EXPECT_THAT(*viewer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*viewer, EndsWith("\r\n\r\n" + pages::viewerPage()));
  EXPECT_THAT(headerOf(*viewer, "Content-Security-Policy"),
              AllOf(HasSubstr("connect-src 'none';"), HasSubstr("frame-ancestors 'self';")));

  for (const char* path : {"/index.html", "/console/connect", "/viewer/x", "/updates/x"}) {
    auto other = testing::httpGet(port, path);
    ASSERT_TRUE(other) << path;
    EXPECT_THAT(*other, StartsWith("HTTP/1.1 404 Not Found\r\n")) << path;
  }
}

TEST(SupporterPageServer, RelayAddressesThatCouldReachIntoThePageOrItsPolicyAreRefused) {
  struct Case {
    const char* relay;
    const char* endpoint;  // nullptr: refused
  } cases[] = {
      {"ws://127.0.0.1:8765", "ws://127.0.0.1:8765/console/connect"},
      {"wss://relay.example.org/tarnu/", "wss://relay.example.org/tarnu/console/connect"},
      {"http://127.0.0.1:8765", nullptr},
      {"ws://", nullptr},
      {"ws://relay.example.org; connect-src *", nullptr},
      {"ws://relay.example.org\"><script>", nullptr},
      {"ws://relay.example.org/a b", nullptr},
      {"ws://user@relay.example.org", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto endpoint = pageEndpoint(c.relay);
    if (c.endpoint) {
      ASSERT_TRUE(endpoint) << c.relay << ": " << endpoint.error().message;
      EXPECT_EQ(*endpoint, c.endpoint);
    } else {
      EXPECT_FALSE(endpoint) << c.relay;
      EXPECT_FALSE(PageServer::start({.relayUrl = c.relay})) << c.relay;
    }
  }
}

}  // namespace
}  // namespace tarnu::console
