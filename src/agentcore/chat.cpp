// Clipboard and chat: the supporter reads and fills the clipboard, and talks with the person.
#include "agentcore/access.h"
#include "agentcore/session.h"
#include "agentcore/tool_call.h"
#include "agentcore/tools.h"
#include "core/encoding.h"

namespace tarnu::agentcore {

ToolResult Session::clipGet(const ToolCall& call) {
  return agentcore::clipGet(call.ctx, *env_.actions);
}

ToolResult Session::clipSet(const ToolCall& call) {
  return agentcore::clipSet(call.ctx, *env_.actions, call.str("text"));
}

ToolResult Session::chatSend(const ToolCall& call) {
  showChat(ChatMsg{core::Timestamp::now(), "supporter", call.op(),
                   core::cutAtCharBoundary(call.str("text"), kChatLimit)});
  return toolOk("ok");
}

ToolResult Session::chatPoll(const ToolCall& call) {
  const std::vector<ChatMsg> taken = call.access.takeChat();
  return toolOk(core::dump(core::listOrNull(taken, [](const ChatMsg& m) { return toJson(m); })));
}

core::Result<> Session::SendChat(const std::string& text) {
  auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t\n\r\f\v");
  ChatMsg line;
  {
    std::lock_guard lock(mu_);
    if (!access_) return core::fail("keine aktive Sitzung");
    line = ChatMsg{core::Timestamp::now(), "customer", "Sie",
                   core::cutAtCharBoundary(text.substr(first, last - first + 1), kChatLimit)};
    access_->postChat(line);
  }
  showChat(line);
  return {};
}

void Session::showChat(const ChatMsg& line) {
  if (auto* chat = dynamic_cast<ChatUI*>(ui_.get())) chat->OnChat(line);
}

}  // namespace tarnu::agentcore
