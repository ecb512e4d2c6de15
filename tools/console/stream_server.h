#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "console/console.h"

namespace tarnu::console {

// Serves the viewer page on 127.0.0.1 and signals for it: the page posts its WebRTC offer, which
// goes to the agent as stream_start through the relay, and gets the agent's answer back. The
// page's address carries a random token; requests without it are refused, so that no other page
// in the browser can start a stream. Each client is served on a thread of its own, so that one
// that sends nothing holds up no other; it is dropped after `clientTimeout`.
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
  ~StreamServer();

  // The viewer page's address.
  std::string url() const;
  // How many offers have been answered.
  int answered() const { return answered_.load(); }

 private:
  struct Impl;
  explicit StreamServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::atomic<int> answered_{0};
};

// The page's Content-Security-Policy: its one inline script and style by their hashes, requests
// only to where it came from, nothing else.
const std::string& viewerPolicy();

}  // namespace tarnu::console
