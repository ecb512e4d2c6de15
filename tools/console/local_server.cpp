#include "console/local_server.h"

#include <atomic>
#include <list>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace tarnu::console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Clients served at once; one more is turned away at once.
constexpr std::size_t kMaxClients = 16;
// The largest request body: an offer's SDP is a few kilobytes.
constexpr std::uint64_t kBodyLimit = 1 << 20;

// One connection: its own io_context, so that its reads and writes have deadlines and can be
// ended from the outside, and the thread that serves it.
struct ClientSlot {
  asio::io_context io;
  std::thread thread;
  std::atomic<bool> done{false};
};

}  // namespace

struct LocalServer::Impl {
  Settings settings;
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  // Ends the handlers of clients still being served when the server goes.
  core::ContextPtr ctx = core::Context::withCancel(core::Context::background());
  std::thread thread;
  std::list<std::unique_ptr<ClientSlot>> clients;  // only the accepting thread changes it

  Impl(Settings s, Handler h) : settings(s), handler(std::move(h)) {}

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
    parser.body_limit(kBodyLimit);
    auto read =
        step(io, stream, [&](auto done) { http::async_read(stream, buffer, parser, done); });
    if (read || stopping) return;
    auto& req = parser.get();
    const std::string target(req.target());
    const std::size_t mark = std::min(target.size(), target.find('?'));
    Request request{std::string(req.method_string()), target.substr(0, mark), std::move(req.body()),
                    target.substr(std::min(target.size(), mark + 1))};
    Response response;
    handler(ctx, request, response);

    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(false);
    res.result(response.status);
    res.set(http::field::content_type, response.contentType);
    res.set(http::field::cache_control, "no-store");
    for (const auto& [name, value] : response.headers) res.set(name, value);
    res.body() = std::move(response.body);
    res.prepare_payload();
    auto written = step(io, stream, [&](auto done) { http::async_write(stream, res, done); });
    beast::error_code ec;
    if (!written) stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  }
};

LocalServer::LocalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Result<std::unique_ptr<LocalServer>> LocalServer::start(Settings settings, Handler handler) {
  auto impl = std::make_unique<Impl>(settings, std::move(handler));
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), settings.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::fail("cannot listen on 127.0.0.1: " + ec.message());
  std::unique_ptr<LocalServer> server(new LocalServer(std::move(impl)));
  server->impl_->thread = std::thread([i = server->impl_.get()] { i->run(); });
  return server;
}

LocalServer::~LocalServer() {
  impl_->stopping = true;
  // Wakes the blocking accept with a connection of our own.
  beast::error_code ec;
  asio::io_context io;
  tcp::socket wake(io);
  wake.connect(impl_->acceptor.local_endpoint(ec), ec);
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->endClients();
}

std::string LocalServer::origin() const {
  beast::error_code ec;
  auto port = impl_->acceptor.local_endpoint(ec).port();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace tarnu::console
