#include "console/stream_server.h"

#include <openssl/sha.h>

#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "console/viewer_page.h"
#include "core/encoding.h"

namespace tarnu::console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string& viewerPage() {
  static const std::string page = kViewerPage;
  return page;
}

namespace {

// "'sha256-…'" of the text between the first `open` and the `close` after it in the page.
std::string inlineHash(std::string_view page, std::string_view open, std::string_view close) {
  auto start = page.find(open);
  if (start == std::string_view::npos) return "'none'";
  start += open.size();
  const auto end = page.find(close, start);
  if (end == std::string_view::npos) return "'none'";
  const auto text = page.substr(start, end - start);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "'sha256-" + core::base64Encode(std::span<const std::uint8_t>(digest)) + "'";
}

}  // namespace

const std::string& viewerPolicy() {
  static const std::string policy = [] {
    const std::string_view page = viewerPage();
    return "default-src 'none'; script-src " + inlineHash(page, "<script>", "</script>") +
           "; style-src " + inlineHash(page, "<style>", "</style>") +
           "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  }();
  return policy;
}

struct StreamServer::Impl {
  Console& console;
  Settings settings;
  std::string token;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  std::atomic<int>* answered = nullptr;
  std::thread thread;

  Impl(Console& c, Settings s) : console(c), settings(s) {}

  void run() {
    while (!stopping) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      if (ec || stopping) continue;
      serve(socket);
    }
  }

  void serve(tcp::socket& socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    auto& req = parser.get();
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(false);
    respond(req, res);
    res.prepare_payload();
    http::write(socket, res, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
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
      res.body() = viewerPage();
    } else if (req.method() == http::verb::post && target == base + "offer") {
      auto reply =
          console.exec(core::Context::withTimeout(core::Context::background(), 30s), "stream_start",
                       {{"display", std::to_string(settings.display)},
                        {"fps", std::to_string(settings.fps)},
                        {"maxw", std::to_string(settings.maxw)},
                        {"sdp", req.body()}});
      std::string error = !reply                       ? reply.error().message
                          : !reply->plainError.empty() ? reply->plainError
                          : !reply->error.empty()      ? reply->error
                                                       : std::string();
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      if (error.empty()) {
        res.result(http::status::ok);
        res.body() = reply->output;
        ++*answered;
      } else {
        res.result(http::status::bad_gateway);
        res.body() = error;
      }
    } else if (req.method() == http::verb::post && target == base + "stop") {
      (void)console.exec(core::Context::withTimeout(core::Context::background(), 30s),
                         "stream_stop", {});
      res.result(http::status::ok);
      res.body() = "ok";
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
}

std::string StreamServer::url() const {
  beast::error_code ec;
  auto port = impl_->acceptor.local_endpoint(ec).port();
  return "http://127.0.0.1:" + std::to_string(port) + "/" + impl_->token + "/";
}

}  // namespace tarnu::console
