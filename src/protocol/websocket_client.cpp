// The client side: the dial of a ws or wss URL, and the calls of a connection.
#include "protocol/websocket.h"

#include <boost/asio/connect.hpp>

#include <sys/socket.h>

#include "protocol/websocket_stream.h"

namespace tarnu::protocol {

using detail::PlainImpl;
using detail::TlsImpl;

namespace {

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

}  // namespace tarnu::protocol
