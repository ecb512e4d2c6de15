#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "protocol/address.h"

namespace tarnu::protocol {

// One WebSocket connection (client or server side) run on an I/O thread of its own, offered as
// blocking calls bound to a Context: when the context ends, the connection is closed at once.
// One reader at a time; writes, pings and closes may come from any thread and are serialised.
class WebSocket {
 public:
  struct CloseStatus {
    std::uint16_t code = 0;
    std::string reason;
  };
  class Impl;
  // Host name to IP address texts (see protocol::resolve): a dial whose context ends meanwhile
  // returns at once and leaves the answer unused.
  using Resolver = protocol::Resolver;

  // How long a closing handshake may go on (reading and discarding what the peer still sends)
  // before the connection is dropped.
  static constexpr std::chrono::seconds kCloseLinger{2};

  // ws:// or wss:// (also http:// and https://); wss verifies the certificate and host name
  // against the system store. Every step (resolve, connect, TLS, handshake) ends when ctx ends.
  static core::Result<std::shared_ptr<WebSocket>> dial(const core::ContextPtr& ctx,
                                                       const std::string& url);
  // The same with a resolver of the caller's (the system's when empty).
  static core::Result<std::shared_ptr<WebSocket>> dial(const core::ContextPtr& ctx,
                                                       const std::string& url,
                                                       const Resolver& resolve);

  explicit WebSocket(std::shared_ptr<Impl> impl);
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();

  // Larger incoming messages close the connection with 1009 (as close() does) and fail the read.
  void setReadLimit(std::size_t bytes);
  // One whole message, text or binary alike.
  core::Result<std::string> read(const core::ContextPtr& ctx);
  core::Result<> write(const core::ContextPtr& ctx, std::string_view data, bool binary = false);
  // Sends a ping and waits for its pong (pongs are processed while a read is under way). Fails
  // as soon as the connection is closed.
  core::Result<> ping(const core::ContextPtr& ctx);
  // Closing handshake: sends the close frame, then reads and discards until the peer's close, for
  // at most kCloseLinger (and while ctx lasts), then drops the connection. The status reaches a
  // peer that is still sending.
  core::Result<> close(const core::ContextPtr& ctx, std::uint16_t code, const std::string& reason);
  // Drops the connection without a handshake; a no-op when it is closed already. Fails every
  // waiting ping.
  void closeNow();
  // What the peer said when it closed, once it has.
  std::optional<CloseStatus> peerClose() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// A plain HTTP request that reached the listener instead of a WebSocket handshake.
class HttpExchange {
 public:
  class Impl;
  explicit HttpExchange(std::unique_ptr<Impl> impl);
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;
  ~HttpExchange();
  const std::string& method() const;
  const std::string& target() const;
  // Sends the one response of the connection, with `headers` beside its content type, and
  // closes it.
  core::Result<> respond(const core::ContextPtr& ctx, unsigned status,
                         const std::string& contentType, std::string body,
                         const std::map<std::string, std::string>& headers = {});

 private:
  std::unique_ptr<Impl> impl_;
};

// Accepts WebSocket connections on a TCP address; used by the development relay.
class WebSocketListener {
 public:
  class Impl;
  // port 0 picks a free port.
  static core::Result<std::unique_ptr<WebSocketListener>> listen(const std::string& host,
                                                                 std::uint16_t port);
  explicit WebSocketListener(std::unique_ptr<Impl> impl);
  ~WebSocketListener();
  std::uint16_t port() const;
  struct Accepted {
    std::shared_ptr<WebSocket> socket;   // none for a plain HTTP request
    std::string target;                  // the request path
    std::shared_ptr<HttpExchange> http;  // a plain HTTP request, to be answered by the caller
  };
  // A TCP connection on its own I/O thread whose request has not been read yet, so that a peer
  // that sends nothing holds up only its own handshake.
  class Incoming {
   public:
    class Impl;
    explicit Incoming(std::unique_ptr<Impl> impl);
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;
    ~Incoming();
    // Reads the request and completes a WebSocket handshake, or leaves a plain request to answer;
    // the connection is dropped when ctx ends first. Once only.
    core::Result<Accepted> handshake(const core::ContextPtr& ctx);

   private:
    std::unique_ptr<Impl> impl_;
  };
  // Waits for the next TCP connection; reads nothing from it.
  core::Result<std::unique_ptr<Incoming>> accept(const core::ContextPtr& ctx);
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnu::protocol
