#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tarnu::console {

// A small HTTP server on 127.0.0.1 for the pages the console serves to a browser on this machine.
// Each client is served on a thread of its own, so that one that sends nothing holds up no other;
// it is dropped after `clientTimeout`.
class LocalServer {
 public:
  struct Request {
    std::string method;  // "GET", "POST", …
    std::string path;    // the target without its query
    std::string body;
    std::string query;  // after the '?', as it came
  };
  struct Response {
    unsigned status = 404;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body = "not found";
  };
  // Runs on the client's thread; `ctx` ends when the server goes.
  using Handler = std::function<void(const core::ContextPtr& ctx, const Request&, Response&)>;
  struct Settings {
    std::uint16_t port = 0;  // 0: any free port
    // For reading a request and for writing its reply, each.
    std::chrono::milliseconds clientTimeout = std::chrono::seconds(10);
  };

  static core::Result<std::unique_ptr<LocalServer>> start(Settings settings, Handler handler);
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  // Ends every client's handler and waits for them.
  ~LocalServer();

  // "http://127.0.0.1:PORT"
  std::string origin() const;

 private:
  struct Impl;
  explicit LocalServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnu::console
