// Internal to the WebSocket client and server: one connection on its own I/O thread, over a plain
// or a TLS stream. Beast stays inside the files of this library that include this.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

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
#include "protocol/websocket.h"

namespace tarnu::protocol {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using core::ContextPtr;
using core::Result;

namespace detail {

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

inline std::string describe(const beast::error_code& ec) { return ec.message(); }

// Whole messages are read in pieces of at most this size, so the limit is checked as they come.
inline constexpr std::size_t kReadChunk = 64 * 1024;
inline constexpr std::uint16_t kCloseTooBig = 1009;

}  // namespace detail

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
    auto pending = std::make_shared<detail::Pending<int>>();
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
      return core::fail(detail::describe(ec));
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
      closeGracefully(detail::kCloseTooBig, "",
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
    auto pending = std::make_shared<detail::Pending<T>>();
    auto cancel = ctx->onCancel([this] { closeNow(); });
    // After a close nothing new starts: a cancel that came before a step began is not lost.
    asio::post(ioc_, [this, start, pending] {
      if (closed_) return pending->complete(asio::error::not_connected);
      start(pending);
    });
    auto [ec, value] = pending->wait();
    if (ec) {
      if (auto err = ctx->err()) return std::unexpected(*err);
      return core::fail(detail::describe(ec));
    }
    return std::move(value);
  }

  // I/O thread: queues the ping frame; the pong completes pending.
  void sendPing(const std::shared_ptr<detail::Pending<int>>& pending) {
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
    auto answer = std::make_shared<detail::Pending<std::uint64_t>>();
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
  std::vector<std::shared_ptr<detail::Pending<int>>> pingWaiters_;
  std::atomic<std::uint64_t> framesSeen_{0};  // written on the I/O thread, read by pings
  bool closed_ = false;
  mutable std::mutex closeMu_;
  std::optional<CloseStatus> peerClose_;
  std::thread thread_;  // last: starts after everything above exists
};

namespace detail {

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

}  // namespace detail

}  // namespace tarnu::protocol
