#include "protocol/relay_connection.h"

namespace tarnu::protocol {

namespace {
constexpr std::uint16_t kInvalidPayload = 1007;
constexpr const char* kUnmarshalFailed = "failed to unmarshal JSON";
}  // namespace

core::Result<std::shared_ptr<RelayConnection>> RelayConnection::dial(const core::ContextPtr& ctx,
                                                                     const std::string& url) {
  auto socket = WebSocket::dial(ctx, url);
  if (!socket) return std::unexpected(socket.error());
  return std::make_shared<RelayConnection>(*socket);
}

core::Result<Message> RelayConnection::read(const core::ContextPtr& ctx) {
  auto text = socket_->read(ctx);
  if (!text) return std::unexpected(text.error());
  auto message = decode(*text);
  if (!message) {
    // Bounded by the socket's close linger; the connection is gone afterwards either way.
    (void)socket_->close(ctx, kInvalidPayload, kUnmarshalFailed);
    return core::fail(std::string(kUnmarshalFailed) + ": " + message.error().message);
  }
  return message;
}

core::Result<> RelayConnection::write(const core::ContextPtr& ctx, const Message& message) {
  return socket_->write(ctx, encode(message));
}

}  // namespace tarnu::protocol
