/*
 * Checks the relay's address, builds the page and its policy from it, and answers GET requests for
 * that page and for the viewer it frames. The address is checked before anything is built from it.
 * Both strings are const afterwards, so the clients' threads read them without a lock.
 */
#include "console/page_server.h"

#include <regex>

#include "console/console.h"
#include "pages/pages.h"

namespace tarnu::console {

core::Result<std::string> pageEndpoint(std::string_view relayUrl) {
  static const std::regex kPlainUrl(R"(wss?://[A-Za-z0-9.-]+(:[0-9]{1,5})?(/[A-Za-z0-9._~/-]*)?)");
  if (!std::regex_match(relayUrl.begin(), relayUrl.end(), kPlainUrl)) {
    return core::fail("the relay's address is not a plain ws:// or wss:// URL: " +
                      std::string(relayUrl));
  }
  return consoleEndpoint(std::string(relayUrl));
}

PageServer::PageServer(std::string page, std::string policy)
    : page_(std::move(page)), policy_(std::move(policy)) {}

core::Result<std::unique_ptr<PageServer>> PageServer::start(const Settings& settings) {
  auto endpoint = pageEndpoint(settings.relayUrl);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::unique_ptr<PageServer> server(
      new PageServer(pages::supporterPageFor(*endpoint), pages::supporterPolicy(*endpoint)));
  // The handler keeps a bare pointer, which stays valid when the unique_ptr is returned. It can
  // run before http_ is set below, so respond() must not use http_.
  auto http = LocalServer::start(
      {.port = settings.port, .clientTimeout = settings.clientTimeout},
      [s = server.get()](const core::ContextPtr&, const LocalServer::Request& req,
                         LocalServer::Response& res) { s->respond(req, res); });
  if (!http) return core::fail("supporter's page: " + http.error().message);
  server->http_ = std::move(*http);
  return server;
}

void PageServer::respond(const LocalServer::Request& req, LocalServer::Response& res) const {
  // The viewer signals through the page that frames it, so it connects nowhere itself.
  static const std::string kViewerPolicy = pages::framedViewerPolicy("'none'");
  // Returning early leaves the Response's defaults in place, a 404 with "not found".
  if (req.method != "GET") return;
  const bool page = req.path == "/";
  if (!page && req.path != "/viewer") return;
  res.status = 200;
  res.contentType = "text/html; charset=utf-8";
  res.headers = {{"Content-Security-Policy", page ? policy_ : kViewerPolicy},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Referrer-Policy", "no-referrer"}};
  res.body = page ? page_ : pages::viewerPage();
}

std::string PageServer::url() const { return http_->origin() + "/"; }

}  // namespace tarnu::console
