#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "console/local_server.h"
#include "core/error.h"

namespace tarnu::console {

// Serves the supporter's page from the supporter's own machine, on 127.0.0.1, so that the page
// that holds the keys and shows the safety code is none the relay sent: the relay only carries
// the page's messages. The page speaks to the relay's console WebSocket, the one place its policy
// lets it connect to, and frames the stream viewer served beside it at "/viewer".
class PageServer {
 public:
  struct Settings {
    std::string relayUrl;    // ws:// or wss://, as for the console
    std::uint16_t port = 0;  // 0: any free port
    std::chrono::milliseconds clientTimeout = std::chrono::seconds(10);
  };

  // Fails for a relay address that is not a plain ws:// or wss:// URL.
  static core::Result<std::unique_ptr<PageServer>> start(const Settings& settings);
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // The page's address.
  std::string url() const;

 private:
  PageServer(std::string page, std::string policy);
  void respond(const LocalServer::Request& req, LocalServer::Response& res) const;

  const std::string page_;
  const std::string policy_;
  std::unique_ptr<LocalServer> http_;  // last: its clients use the fields above
};

// The relay's console WebSocket for `relayUrl`, checked to be ws:// or wss://, a host name or
// address, an optional port and an optional path of plain characters, since it goes into the
// page and its policy.
core::Result<std::string> pageEndpoint(std::string_view relayUrl);

}  // namespace tarnu::console
