#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/context.h"
#include "protocol/message.h"
#include "protocol/websocket.h"

namespace tarnu::protocol {

// The agent's side of the relay WebSocket: JSON messages over a WebSocket connection.
class RelayConnection {
 public:
  static constexpr std::size_t kReadLimit = 4 * 1024 * 1024;

  static core::Result<std::shared_ptr<RelayConnection>> dial(const core::ContextPtr& ctx,
                                                             const std::string& url);
  explicit RelayConnection(std::shared_ptr<WebSocket> socket) : socket_(std::move(socket)) {}

  void setReadLimit(std::size_t bytes) { socket_->setReadLimit(bytes); }
  // The next message; one that is not a JSON object of the message's shape closes the
  // connection with 1007 "failed to unmarshal JSON".
  core::Result<Message> read(const core::ContextPtr& ctx);
  // One text message: the JSON object and a line feed.
  core::Result<> write(const core::ContextPtr& ctx, const Message& message);
  core::Result<> ping(const core::ContextPtr& ctx) { return socket_->ping(ctx); }
  core::Result<> close(const core::ContextPtr& ctx, std::uint16_t code, const std::string& reason) {
    return socket_->close(ctx, code, reason);
  }
  void closeNow() { socket_->closeNow(); }

 private:
  std::shared_ptr<WebSocket> socket_;
};

}  // namespace tarnu::protocol
