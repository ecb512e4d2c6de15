#include "protocol/relay_connection.h"

namespace tarnu::protocol {

using namespace std::chrono_literals;

namespace {
constexpr std::uint16_t kInvalidPayload = 1007;
constexpr const char* kUnmarshalFailed = "failed to unmarshal JSON";
// How long the closing handshake after an unparsable message may take.
constexpr auto kCloseTimeout = 5s;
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
    auto closeCtx = core::Context::withTimeout(ctx, kCloseTimeout);
    (void)socket_->close(closeCtx, kInvalidPayload, kUnmarshalFailed);
    socket_->closeNow();
    return core::fail(std::string(kUnmarshalFailed) + ": " + message.error().message);
  }
  return message;
}

core::Result<> RelayConnection::write(const core::ContextPtr& ctx, const Message& message) {
  return socket_->write(ctx, encode(message));
}

}  // namespace tarnu::protocol
