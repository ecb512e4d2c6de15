#include "console/stream_server.h"

#include <list>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "core/encoding.h"
#include "pages/pages.h"

namespace tarnu::console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string& viewerPolicy() {
  static const std::string policy =
      pages::inlinePolicy(pages::viewerPage(), "", "connect-src 'self'; frame-ancestors 'none'; ");
  return policy;
}

namespace {

// Clients served at once; one more is turned away at once.
constexpr std::size_t kMaxClients = 16;

// One connection: its own io_context, so that its reads and writes have deadlines and can be
// ended from the outside, and the thread that serves it.
struct ClientSlot {
  asio::io_context io;
  std::thread thread;
  std::atomic<bool> done{false};
};

}  // namespace

struct StreamServer::Impl {
  Console& console;
  Settings settings;
  std::string token;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  std::atomic<int>* answered = nullptr;
  // Ends the stream requests of clients still being served when the server goes.
  core::ContextPtr ctx = core::Context::withCancel(core::Context::background());
  std::thread thread;
  std::list<std::unique_ptr<ClientSlot>> clients;  // only the accepting thread changes it

  Impl(Console& c, Settings s) : console(c), settings(s) {}

  void run() {
    while (!stopping) {
      joinFinished();
      auto slot = std::make_unique<ClientSlot>();
      beast::error_code ec;
      tcp::socket socket = acceptor.accept(slot->io, ec);
      if (ec || stopping) continue;
      if (clients.size() >= kMaxClients) continue;  // the socket closes as it goes
      ClientSlot& c = *slot;
      clients.push_back(std::move(slot));
      c.thread = std::thread([this, &c, s = std::move(socket)]() mutable {
        serve(c.io, std::move(s));
        c.done = true;
      });
    }
  }

  void joinFinished() {
    for (auto it = clients.begin(); it != clients.end();) {
      if (!(*it)->done) {
        ++it;
        continue;
      }
      (*it)->thread.join();
      it = clients.erase(it);
    }
  }

  // Ends every client's wait and joins its thread; after the accepting thread has ended.
  void endClients() {
    ctx->cancel();
    for (auto& c : clients) c->io.stop();
    for (auto& c : clients) c->thread.join();
    clients.clear();
  }

  // Runs one asynchronous step on the client's own io_context to its end or its deadline.
  template <typename Start>
  beast::error_code step(asio::io_context& io, beast::tcp_stream& stream, Start start) {
    beast::error_code result = asio::error::operation_aborted;  // unless the step finishes
    if (stopping) return result;
    stream.expires_after(settings.clientTimeout);
    start([&result](beast::error_code ec, std::size_t) { result = ec; });
    io.restart();
    io.run();
    return result;
  }

  void serve(asio::io_context& io, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    auto read =
        step(io, stream, [&](auto done) { http::async_read(stream, buffer, parser, done); });
    if (read || stopping) return;
    auto& req = parser.get();
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(false);
    respond(req, res);
    res.prepare_payload();
    auto written = step(io, stream, [&](auto done) { http::async_write(stream, res, done); });
    beast::error_code ec;
    if (!written) stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  // The tool's output, or its error as a bad gateway; true for the output.
  static bool relay(const core::Result<Console::Reply>& reply,
                    http::response<http::string_body>& res) {
    std::string error = !reply                       ? reply.error().message
                        : !reply->plainError.empty() ? reply->plainError
                        : !reply->error.empty()      ? reply->error
                                                     : std::string();
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    if (!error.empty()) {
      res.result(http::status::bad_gateway);
      res.body() = error;
      return false;
    }
    res.result(http::status::ok);
    res.body() = reply->output;
    return true;
  }

  void respond(const http::request<http::string_body>& req,
               http::response<http::string_body>& res) {
    std::string target(req.target());
    if (auto q = target.find('?'); q != std::string::npos) target.resize(q);
    const std::string base = "/" + token + "/";
    res.set(http::field::cache_control, "no-store");
    if (req.method() == http::verb::get && target == base) {
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.set("Content-Security-Policy", viewerPolicy());
      res.body() = pages::viewerPage();
    } else if (req.method() == http::verb::post && target == base + "offer") {
      auto reply = console.exec(core::Context::withTimeout(ctx, 30s), "stream_start",
                                {{"display", std::to_string(settings.display)},
                                 {"fps", std::to_string(settings.fps)},
                                 {"maxw", std::to_string(settings.maxw)},
                                 {"sdp", req.body()}});
      if (relay(reply, res)) ++*answered;
    } else if (req.method() == http::verb::post && target == base + "stop") {
      (void)relay(console.exec(core::Context::withTimeout(ctx, 30s), "stream_stop", {}), res);
    } else {
      res.result(http::status::not_found);
      res.body() = "not found";
    }
  }
};

StreamServer::StreamServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Result<std::unique_ptr<StreamServer>> StreamServer::start(Console& console,
                                                                Settings settings) {
  auto impl = std::make_unique<Impl>(console, settings);
  impl->token = core::randomHex(16);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), settings.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::fail("viewer: cannot listen on 127.0.0.1: " + ec.message());
  std::unique_ptr<StreamServer> server(new StreamServer(std::move(impl)));
  server->impl_->answered = &server->answered_;
  server->impl_->thread = std::thread([i = server->impl_.get()] { i->run(); });
  return server;
}

StreamServer::~StreamServer() {
  impl_->stopping = true;
  // Wakes the blocking accept with a connection of our own.
  beast::error_code ec;
  asio::io_context io;
  tcp::socket wake(io);
  wake.connect(impl_->acceptor.local_endpoint(ec), ec);
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->endClients();
}

std::string StreamServer::url() const {
  beast::error_code ec;
  auto port = impl_->acceptor.local_endpoint(ec).port();
  return "http://127.0.0.1:" + std::to_string(port) + "/" + impl_->token + "/";
}

}  // namespace tarnu::console
