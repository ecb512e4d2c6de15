/*
 * Starts a relay, fetches its pages over HTTP and matches the raw response text, so that status
 * line, headers and body are all checked as they were sent; a second loop requests paths that must
 * give a 404.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pages/pages.h"
#include "relay/relay_server.h"
#include "support/raw_http.h"

namespace tarnu::relay {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::headerOf;
using ::testing::Not;
using ::testing::StartsWith;

TEST(RelayPages, ServedWithAPolicyThatAllowsOnlyTheirOwnScriptAndStyle) {
  auto relay = RelayServer::start({});
  ASSERT_TRUE(relay) << relay.error().message;
  struct Case {
    const char* path;
    const std::string& page;
    const char* script;     // what script-src allows beside the page's own script
    const char* ancestors;  // who may hold the page in a frame
  } cases[] = {
      {"/", pages::supporterPage(), " 'wasm-unsafe-eval';", "frame-ancestors 'none'"},
      {"/?code=1", pages::supporterPage(), " 'wasm-unsafe-eval';", "frame-ancestors 'none'"},
      {"/viewer?via=parent&display=0", pages::viewerPage(), ";", "frame-ancestors 'self'"},
  };
  for (const Case& c : cases) {
    auto response = testing::httpGet((*relay)->port(), c.path);
    ASSERT_TRUE(response) << c.path;
    EXPECT_THAT(*response, StartsWith("HTTP/1.1 200 OK\r\n")) << c.path;
    // The blank line that ends the headers stands right before the page, so the page must arrive
    // byte for byte with nothing after it.
    EXPECT_THAT(*response, EndsWith("\r\n\r\n" + c.page)) << c.path;
    EXPECT_EQ(headerOf(*response, "Content-Type"), "text/html; charset=utf-8") << c.path;
    EXPECT_EQ(headerOf(*response, "X-Content-Type-Options"), "nosniff") << c.path;
    const std::string policy = headerOf(*response, "Content-Security-Policy");
    // A SHA-256 in base64 ends in a single "=", so "='" closes a script hash. For the viewer the
    // text sought is "='; style-src 'sha256-", which leaves no room for another source after that
    // hash.
    EXPECT_THAT(policy, AllOf(StartsWith("default-src 'none'; script-src 'sha256-"),
                              HasSubstr(std::string("='") + c.script + " style-src 'sha256-"),
                              HasSubstr(c.ancestors), HasSubstr("connect-src 'self';"),
                              Not(HasSubstr("unsafe-inline"))))
        << c.path;
  }
  // A query string does not change which page is served, as the cases above show, but an extra
  // path segment does.
  for (const char* path : {"/index.html", "/viewer/x", "/console/connect"}) {
    auto response = testing::httpGet((*relay)->port(), path);
    ASSERT_TRUE(response) << path;
    EXPECT_THAT(*response, StartsWith("HTTP/1.1 404 Not Found\r\n")) << path;
  }
}

}  // namespace
}  // namespace tarnu::relay
