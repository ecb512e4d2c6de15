// The server side: a listener whose connections answer a WebSocket upgrade or one plain HTTP
// request.
#include <boost/beast/http.hpp>

#include "protocol/websocket.h"
#include "protocol/websocket_stream.h"

namespace tarnu::protocol {

using detail::describe;
using detail::Pending;
using detail::PlainImpl;

class HttpExchange::Impl {
 public:
  Impl(std::shared_ptr<WebSocket> owner, PlainImpl* stream,
       std::shared_ptr<http::request<http::empty_body>> request)
      : owner_(std::move(owner)),
        stream_(stream),
        request_(std::move(request)),
        method_(request_->method_string()),
        target_(request_->target()) {}

  Result<> respond(const ContextPtr& ctx, unsigned status, const std::string& contentType,
                   std::string body, const std::map<std::string, std::string>& headers) {
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(status), request_->version());
    response->set(http::field::content_type, contentType);
    for (const auto& [name, value] : headers) response->set(name, value);
    response->keep_alive(false);
    response->body() = std::move(body);
    response->prepare_payload();
    auto sent = stream_->step(ctx, [stream = stream_, response](auto pending) {
      http::async_write(
          beast::get_lowest_layer(stream->ws()), *response,
          [response, pending](beast::error_code ec, std::size_t) { pending->complete(ec); });
    });
    owner_->closeNow();
    return sent;
  }

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }

 private:
  std::shared_ptr<WebSocket> owner_;  // keeps the connection and its I/O thread alive
  PlainImpl* stream_;
  std::shared_ptr<http::request<http::empty_body>> request_;
  std::string method_;
  std::string target_;
};

HttpExchange::HttpExchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpExchange::~HttpExchange() = default;
const std::string& HttpExchange::method() const { return impl_->method(); }
const std::string& HttpExchange::target() const { return impl_->target(); }
Result<> HttpExchange::respond(const ContextPtr& ctx, unsigned status,
                               const std::string& contentType, std::string body,
                               const std::map<std::string, std::string>& headers) {
  return impl_->respond(ctx, status, contentType, std::move(body), headers);
}

class WebSocketListener::Incoming::Impl {
 public:
  Impl(std::shared_ptr<WebSocket> owner, PlainImpl* stream)
      : owner_(std::move(owner)), stream_(stream) {}

  Result<Accepted> handshake(const ContextPtr& ctx) {
    if (!owner_) return core::fail("handshake: done already");
    auto owner = std::move(owner_);
    auto request = std::make_shared<http::request<http::empty_body>>();
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto done = stream_->step(ctx, [stream = stream_, request, buffer](auto pending) {
      http::async_read(beast::get_lowest_layer(stream->ws()), *buffer, *request,
                       [stream, request, buffer, pending](beast::error_code ec, std::size_t) {
                         if (ec) return pending->complete(ec);
                         // A plain request is left for the caller to answer.
                         if (!websocket::is_upgrade(*request)) return pending->complete({});
                         stream->ws().async_accept(*request, [pending](beast::error_code ec2) {
                           pending->complete(ec2);
                         });
                       });
    });
    if (!done) return std::unexpected(done.error());
    if (!websocket::is_upgrade(*request)) {
      auto exchange = std::make_unique<HttpExchange::Impl>(std::move(owner), stream_, request);
      return Accepted{nullptr, std::string(request->target()),
                      std::make_shared<HttpExchange>(std::move(exchange))};
    }
    return Accepted{std::move(owner), std::string(request->target())};
  }

 private:
  std::shared_ptr<WebSocket> owner_;  // keeps the connection and its I/O thread alive
  PlainImpl* stream_;
};

WebSocketListener::Incoming::Incoming(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketListener::Incoming::~Incoming() = default;
Result<WebSocketListener::Accepted> WebSocketListener::Incoming::handshake(const ContextPtr& ctx) {
  return impl_->handshake(ctx);
}

class WebSocketListener::Impl {
 public:
  Impl() : work_(asio::make_work_guard(ioc_)), acceptor_(ioc_), thread_([this] { ioc_.run(); }) {}
  ~Impl() {
    close();
    work_.reset();
    asio::post(ioc_, [this] { ioc_.stop(); });
    thread_.join();
  }

  Result<> listen(const std::string& host, std::uint16_t port) {
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return core::fail("listen: " + describe(ec));
    tcp::endpoint endpoint(address, port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return core::fail("listen: " + describe(ec));
    return {};
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  Result<std::unique_ptr<Incoming>> accept(const ContextPtr& ctx) {
    if (auto err = ctx->err()) return std::unexpected(*err);
    auto pending = std::make_shared<Pending<int>>();
    auto socket = std::make_shared<tcp::socket>(ioc_);
    // The acceptor may be closed by the time this runs; that is not an error here.
    auto cancel = ctx->onCancel([this] {
      asio::post(ioc_, [this] {
        beast::error_code ignored;
        acceptor_.cancel(ignored);
      });
    });
    acceptor_.async_accept(*socket, [pending](beast::error_code ec) { pending->complete(ec); });
    auto [ec, unused] = pending->wait();
    if (ec) {
      if (auto err = ctx->err()) return std::unexpected(*err);
      return core::fail("accept: " + describe(ec));
    }
    // Move the socket onto the connection's own I/O thread.
    auto impl = std::make_shared<PlainImpl>();
    beast::error_code moveEc;
    auto protocol = socket->local_endpoint().protocol();
    beast::get_lowest_layer(impl->ws()).socket().assign(protocol, socket->release(), moveEc);
    auto ws = std::make_shared<WebSocket>(impl);
    if (moveEc) return core::fail("accept: " + describe(moveEc));
    return std::make_unique<Incoming>(std::make_unique<Incoming::Impl>(std::move(ws), impl.get()));
  }

  void close() {
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

Result<std::unique_ptr<WebSocketListener>> WebSocketListener::listen(const std::string& host,
                                                                     std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  if (auto r = impl->listen(host, port); !r) return std::unexpected(r.error());
  return std::make_unique<WebSocketListener>(std::move(impl));
}

WebSocketListener::WebSocketListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketListener::~WebSocketListener() = default;
std::uint16_t WebSocketListener::port() const { return impl_->port(); }
Result<std::unique_ptr<WebSocketListener::Incoming>> WebSocketListener::accept(
    const ContextPtr& ctx) {
  return impl_->accept(ctx);
}
void WebSocketListener::close() { impl_->close(); }

}  // namespace tarnu::protocol
