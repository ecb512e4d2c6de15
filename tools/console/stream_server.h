#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "console/console.h"
#include "console/local_server.h"

namespace tarnu::console {

// Serves the viewer page on 127.0.0.1 and signals for it: the page posts its WebRTC offer, which
// goes to the agent as stream_start through the relay, and gets the agent's answer back. The
// page's address carries a random token; requests without it are refused, so that no other page
// in the browser can start a stream.
class StreamServer {
 public:
  struct Settings {
    int display = 0;
    int fps = 30;
    int maxw = 1600;
    std::uint16_t port = 0;  // 0: any free port
    // For reading a request and for writing its reply, each.
    std::chrono::milliseconds clientTimeout = std::chrono::seconds(10);
  };

  static core::Result<std::unique_ptr<StreamServer>> start(Console& console, Settings settings);
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // The viewer page's address.
  std::string url() const;
  // How many offers have been answered.
  int answered() const { return answered_.load(); }

 private:
  StreamServer(Console& console, Settings settings);
  void respond(const core::ContextPtr& ctx, const LocalServer::Request& req,
               LocalServer::Response& res);

  Console& console_;
  const Settings settings_;
  const std::string token_;
  std::atomic<int> answered_{0};
  std::unique_ptr<LocalServer> http_;  // last: its clients use the fields above
};

// The page's Content-Security-Policy: its one inline script and style by their hashes, requests
// only to where it came from, nothing else.
const std::string& viewerPolicy();

}  // namespace tarnu::console
