#include "protocol/websocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/tcp_progress.h"

namespace tarnu::protocol {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using core::ContextPtr;
using core::Result;

namespace {

// A result handed from the I/O thread to the blocked caller.
template <class T>
class Pending {
 public:
  void complete(beast::error_code ec, T value = T{}) {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      ec_ = ec;
      value_ = std::move(value);
    }
    cv_.notify_all();
  }
  std::pair<beast::error_code, T> wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    return {ec_, std::move(value_)};
  }
  // Waits until done, `until` or stop(); true when done. poke() makes it look at stop() again.
  template <class Stop>
  bool waitUntil(std::chrono::steady_clock::time_point until, Stop stop) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [&] { return done_ || stop(); }) && done_;
  }
  void poke() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  beast::error_code ec_;
  T value_{};
};

std::string describe(const beast::error_code& ec) { return ec.message(); }

// Whole messages are read in pieces of at most this size, so the limit is checked as they come.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::uint16_t kCloseTooBig = 1009;

// The host's endpoints at `port`: an IP address as it stands, else what the resolver answers.
Result<std::vector<tcp::endpoint>> resolveEndpoints(const ContextPtr& ctx, const std::string& host,
                                                    std::uint16_t port, const Resolver& custom) {
  beast::error_code numericEc;
  auto numeric = asio::ip::make_address(host, numericEc);
  if (!numericEc && !custom) return std::vector<tcp::endpoint>{{numeric, port}};
  auto addresses = resolve(ctx, host, custom);
  if (!addresses) return std::unexpected(addresses.error());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& text : *addresses) {
    beast::error_code ec;
    auto address = asio::ip::make_address(text, ec);
    if (!ec) endpoints.emplace_back(address, port);
  }
  if (endpoints.empty()) return core::fail("resolve " + core::quote(host) + ": no address");
  return endpoints;
}

}  // namespace

// The part of a connection that does not depend on the stream type: the I/O thread, the write
// queue, ping bookkeeping and the blocking calls.
class WebSocket::Impl {
 public:
  Impl() : work_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  virtual ~Impl() = default;

  void shutdown() {
    closeNow();
    work_.reset();
    asio::post(ioc_, [this] { ioc_.stop(); });
    if (thread_.joinable()) thread_.join();
  }

  asio::io_context& ioc() { return ioc_; }

  void setReadLimit(std::size_t bytes) {
    runOnIo([this, bytes] { setReadLimitOnIo(bytes); });
  }

  Result<std::string> read(const ContextPtr& ctx) {
    return await<std::string>(ctx, [this](auto pending) {
      readMessage([this, pending](beast::error_code ec, std::string data) {
        if (ec) failPings(ec);
        pending->complete(ec, std::move(data));
      });
    });
  }

  Result<> write(const ContextPtr& ctx, std::string_view data, bool binary) {
    auto buffer = std::make_shared<std::string>(data);
    auto r = await<int>(ctx, [this, buffer, binary](auto pending) {
      queueWrite([this, buffer, binary, pending] {
        startWrite(buffer, binary, [this, pending](beast::error_code ec) {
          pending->complete(ec);
          finishWrite();
        });
      });
    });
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // A pong answers the ping. Its deadline stands for how long the link may stay silent: on a slow
  // uplink the ping waits behind megabytes of our own replies, so when the deadline passes, any
  // frame received since the ping was sent counts as an answer, and while bytes still move either
  // way the wait goes on for another such period. Only a link on which nothing moved for a whole
  // period fails the ping (and, as every call whose context ends, closes the connection).
  Result<> ping(const ContextPtr& ctx) {
    auto deadline = ctx->deadline();
    if (!deadline) {
      auto r = await<int>(ctx, [this](auto pending) { sendPing(pending); });
      if (!r) return std::unexpected(r.error());
      return {};
    }
    if (auto err = ctx->err()) return std::unexpected(*err);
    const auto period = *deadline - std::chrono::steady_clock::now();
    const std::uint64_t framesBefore = framesSeen_;
    std::uint64_t moved = bytesMoved();
    auto pending = std::make_shared<Pending<int>>();
    auto wake = ctx->onCancel([pending] { pending->poke(); });
    asio::post(ioc_, [this, pending] {
      if (closed_) return pending->complete(asio::error::not_connected);
      sendPing(pending);
    });
    auto until = *deadline;
    auto cancelled = [&] { return ctx->done() && !ctx->deadlineExceeded(); };
    while (!pending->waitUntil(until, cancelled)) {
      if (cancelled()) {
        closeNow();
        return std::unexpected(*ctx->err());
      }
      if (framesSeen_ != framesBefore) return {};
      const std::uint64_t now = bytesMoved();
      if (now == moved) {
        closeNow();
        return core::fail(core::Context::kDeadlineExceeded);
      }
      moved = now;
      until = std::chrono::steady_clock::now() + period;
    }
    auto [ec, value] = pending->wait();
    if (ec) {
      if (cancelled()) return std::unexpected(*ctx->err());
      return core::fail(describe(ec));
    }
    return {};
  }

  Result<> close(const ContextPtr& ctx, std::uint16_t code, const std::string& reason) {
    auto r = await<int>(ctx, [this, code, reason](auto pending) {
      closeGracefully(code, reason, [pending](beast::error_code ec) { pending->complete(ec); });
    });
    if (!r) return std::unexpected(r.error());
    return {};
  }

  void closeNow() {
    runOnIo([this] { closeSocket(); });
  }

  // One step of the dial or accept, ended by ctx like every other call.
  template <class Start>
  Result<> step(const ContextPtr& ctx, Start start) {
    auto r = await<int>(ctx, std::move(start));
    if (!r) return std::unexpected(r.error());
    return {};
  }

  std::optional<CloseStatus> peerClose() const {
    std::lock_guard lock(closeMu_);
    return peerClose_;
  }

 protected:
  using Handler = std::function<void(beast::error_code)>;
  using ReadHandler = std::function<void(beast::error_code, std::string)>;
  virtual void setReadLimitOnIo(std::size_t bytes) = 0;
  virtual void startRead(ReadHandler done) = 0;
  virtual void startWrite(std::shared_ptr<std::string> data, bool binary, Handler done) = 0;
  virtual void startPing(Handler done) = 0;
  virtual void startClose(std::uint16_t code, const std::string& reason, Handler done) = 0;
  virtual void dropSocket() = 0;
  // I/O thread: the connection's tcpBytesMoved.
  virtual std::uint64_t socketBytesMoved() = 0;

  // I/O thread: each piece of a message and each control frame read.
  void onFrame() { ++framesSeen_; }

  // I/O thread: the end of the connection, whichever way it comes. Nothing waits on it after.
  void closeSocket() {
    closed_ = true;
    dropSocket();
    failPings(asio::error::operation_aborted);
  }

  // I/O thread: the close frame (after any write under way), reading and discarding until the
  // peer's close, then the socket goes; kCloseLinger bounds it all.
  void closeGracefully(std::uint16_t code, const std::string& reason, Handler done) {
    auto timer = std::make_shared<asio::steady_timer>(ioc_, WebSocket::kCloseLinger);
    auto finished = std::make_shared<bool>(false);
    auto finish = [this, timer, finished, done](beast::error_code ec) {
      if (std::exchange(*finished, true)) return;
      timer->cancel();
      closeSocket();
      done(ec);
    };
    timer->async_wait([finish](beast::error_code ec) {
      if (!ec) finish(asio::error::timed_out);
    });
    queueWrite([this, code, reason, finish] {
      startClose(code, reason, [this, finish](beast::error_code ec) {
        finish(ec);
        finishWrite();
      });
    });
  }

  // I/O thread: a whole message, or the 1009 close when it grows past the read limit.
  void readMessage(ReadHandler done) {
    startRead([this, done](beast::error_code ec, std::string data) {
      if (ec != websocket::error::message_too_big) return done(ec, std::move(data));
      closeGracefully(kCloseTooBig, "",
                      [done](beast::error_code) { done(websocket::error::message_too_big, {}); });
    });
  }

  // Called on the I/O thread for each control frame the reader sees.
  void onControl(websocket::frame_type kind, const websocket::close_reason& reason) {
    onFrame();
    if (kind == websocket::frame_type::pong) {
      for (auto& waiter : pingWaiters_) waiter->complete({});
      pingWaiters_.clear();
    } else if (kind == websocket::frame_type::close) {
      std::lock_guard lock(closeMu_);
      peerClose_ = CloseStatus{reason.code, std::string(reason.reason.c_str())};
    }
  }

 private:
  template <class F>
  void runOnIo(F&& fn) {
    asio::dispatch(ioc_, std::forward<F>(fn));
  }

  template <class T, class Start>
  Result<T> await(const ContextPtr& ctx, Start start) {
    if (auto err = ctx->err()) return std::unexpected(*err);
    auto pending = std::make_shared<Pending<T>>();
    auto cancel = ctx->onCancel([this] { closeNow(); });
    // After a close nothing new starts: a cancel that came before a step began is not lost.
    asio::post(ioc_, [this, start, pending] {
      if (closed_) return pending->complete(asio::error::not_connected);
      start(pending);
    });
    auto [ec, value] = pending->wait();
    if (ec) {
      if (auto err = ctx->err()) return std::unexpected(*err);
      return core::fail(describe(ec));
    }
    return std::move(value);
  }

  // I/O thread: queues the ping frame; the pong completes pending.
  void sendPing(const std::shared_ptr<Pending<int>>& pending) {
    pingWaiters_.push_back(pending);
    queueWrite([this, pending] {
      startPing([this, pending](beast::error_code ec) {
        if (ec) pending->complete(ec);
        finishWrite();
      });
    });
  }

  // Asked on the I/O thread, where the socket lives; 0 once it is closed.
  std::uint64_t bytesMoved() {
    auto answer = std::make_shared<Pending<std::uint64_t>>();
    asio::post(ioc_, [this, answer] { answer->complete({}, closed_ ? 0 : socketBytesMoved()); });
    return answer->wait().second;
  }

  void failPings(beast::error_code ec) {
    for (auto& waiter : pingWaiters_) waiter->complete(ec);
    pingWaiters_.clear();
  }

  void queueWrite(std::function<void()> begin) {
    writeQueue_.push_back(std::move(begin));
    if (!writing_) nextWrite();
  }
  void nextWrite() {
    if (writeQueue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto begin = std::move(writeQueue_.front());
    writeQueue_.pop_front();
    begin();
  }
  void finishWrite() { nextWrite(); }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // I/O thread only:
  std::deque<std::function<void()>> writeQueue_;
  bool writing_ = false;
  std::vector<std::shared_ptr<Pending<int>>> pingWaiters_;
  std::atomic<std::uint64_t> framesSeen_{0};  // written on the I/O thread, read by pings
  bool closed_ = false;
  mutable std::mutex closeMu_;
  std::optional<CloseStatus> peerClose_;
  std::thread thread_;  // last: starts after everything above exists
};

namespace {

template <class Stream>
class StreamImpl final : public WebSocket::Impl {
 public:
  template <class... Args>
  explicit StreamImpl(Args&&... args) : ws_(ioc(), std::forward<Args>(args)...) {
    ws_.control_callback(
        [this](websocket::frame_type kind, beast::string_view) { onControl(kind, ws_.reason()); });
  }

  websocket::stream<Stream>& ws() { return ws_; }

 protected:
  // The limit is kept here rather than in the stream, whose own failure drops the socket with
  // unread data, so that the peer sees a reset instead of the status.
  void setReadLimitOnIo(std::size_t bytes) override {
    limit_ = bytes;
    ws_.read_message_max(0);
  }

  void startRead(ReadHandler done) override {
    buffer_.clear();
    readPiece(std::move(done));
  }

  void startWrite(std::shared_ptr<std::string> data, bool binary, Handler done) override {
    ws_.binary(binary);
    ws_.async_write(asio::buffer(*data),
                    [data, done](beast::error_code ec, std::size_t) { done(ec); });
  }

  void startPing(Handler done) override { ws_.async_ping({}, done); }

  void startClose(std::uint16_t code, const std::string& reason, Handler done) override {
    websocket::close_reason why;
    why.code = code;
    why.reason = reason;
    ws_.async_close(why, done);
  }

  std::uint64_t socketBytesMoved() override {
    return tcpBytesMoved(beast::get_lowest_layer(ws_).socket().native_handle());
  }

  void dropSocket() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void readPiece(ReadHandler done) {
    std::size_t piece = kReadChunk;
    if (limit_ > 0) piece = std::min(piece, limit_ + 1 - buffer_.size());
    ws_.async_read_some(buffer_, piece, [this, done](beast::error_code ec, std::size_t) {
      if (ec == websocket::error::closed) onControl(websocket::frame_type::close, ws_.reason());
      if (ec) return done(ec, {});
      onFrame();
      if (limit_ > 0 && buffer_.size() > limit_) return done(websocket::error::message_too_big, {});
      if (!ws_.is_message_done()) return readPiece(done);
      done({}, beast::buffers_to_string(buffer_.data()));
    });
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::size_t limit_ = 0;  // 0: the stream's own default
};

using PlainImpl = StreamImpl<beast::tcp_stream>;
using TlsImpl = StreamImpl<beast::ssl_stream<beast::tcp_stream>>;

ssl::context& tlsContext() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return ctx;
}

// Each step runs on the connection's own I/O thread and ends with ctx (see Impl::step).
template <class ImplT>
Result<> dialSteps(const ContextPtr& ctx, ImplT& impl, const Url& url,
                   const std::vector<tcp::endpoint>& endpoints) {
  auto* conn = &impl;
  auto r = impl.step(ctx, [conn, endpoints](auto pending) {
    beast::get_lowest_layer(conn->ws())
        .async_connect(endpoints, [pending](beast::error_code ec, const tcp::endpoint&) {
          pending->complete(ec);
        });
  });
  if (!r) return r;
  if constexpr (std::is_same_v<ImplT, TlsImpl>) {
    r = impl.step(ctx, [conn, url](auto pending) {
      auto& stream = conn->ws().next_layer();
      if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
        return pending->complete(beast::error_code(static_cast<int>(::ERR_get_error()),
                                                   asio::error::get_ssl_category()));
      }
      stream.set_verify_callback(ssl::host_name_verification(url.host));
      stream.async_handshake(ssl::stream_base::client,
                             [pending](beast::error_code ec) { pending->complete(ec); });
    });
    if (!r) return r;
  }
  std::string hostHeader = url.host;
  if (url.host.find(':') != std::string::npos) hostHeader = "[" + url.host + "]";
  if (url.port != (url.secure ? "443" : "80")) hostHeader += ":" + url.port;
  return impl.step(ctx, [conn, hostHeader, target = url.target](auto pending) {
    conn->ws().async_handshake(hostHeader, target,
                               [pending](beast::error_code ec) { pending->complete(ec); });
  });
}

}  // namespace

Result<std::shared_ptr<WebSocket>> WebSocket::dial(const ContextPtr& ctx, const std::string& url) {
  return dial(ctx, url, Resolver());
}

Result<std::shared_ptr<WebSocket>> WebSocket::dial(const ContextPtr& ctx, const std::string& text,
                                                   const Resolver& resolver) {
  auto url = parseUrl(text);
  if (!url) return std::unexpected(url.error());
  if (auto err = ctx->err()) return std::unexpected(*err);
  int port = 0;
  for (char c : url->port) port = std::min(port * 10 + (c - '0'), 65536);
  if (port < 1 || port > 65535) return core::fail("invalid relay URL " + core::quote(text));
  auto endpoints = resolveEndpoints(ctx, url->host, static_cast<std::uint16_t>(port), resolver);
  if (!endpoints) return std::unexpected(endpoints.error());

  if (url->secure) {
    auto impl = std::make_shared<TlsImpl>(tlsContext());
    auto socket = std::make_shared<WebSocket>(impl);
    if (auto r = dialSteps(ctx, *impl, *url, *endpoints); !r) return std::unexpected(r.error());
    return socket;
  }
  auto impl = std::make_shared<PlainImpl>();
  auto socket = std::make_shared<WebSocket>(impl);
  if (auto r = dialSteps(ctx, *impl, *url, *endpoints); !r) return std::unexpected(r.error());
  return socket;
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() { impl_->shutdown(); }
void WebSocket::setReadLimit(std::size_t bytes) { impl_->setReadLimit(bytes); }
Result<std::string> WebSocket::read(const ContextPtr& ctx) { return impl_->read(ctx); }
Result<> WebSocket::write(const ContextPtr& ctx, std::string_view data, bool binary) {
  return impl_->write(ctx, data, binary);
}
Result<> WebSocket::ping(const ContextPtr& ctx) { return impl_->ping(ctx); }
Result<> WebSocket::close(const ContextPtr& ctx, std::uint16_t code, const std::string& reason) {
  return impl_->close(ctx, code, reason);
}
void WebSocket::closeNow() { impl_->closeNow(); }
std::optional<WebSocket::CloseStatus> WebSocket::peerClose() const { return impl_->peerClose(); }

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
