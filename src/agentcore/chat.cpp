// Clipboard and chat: the supporter reads and fills the clipboard, and talks with the person.
#include "agentcore/access.h"
#include "agentcore/session.h"
#include "agentcore/tool_call.h"
#include "agentcore/tools.h"
#include "core/encoding.h"

namespace tarnu::agentcore {

namespace {

ToolResult clipGetTool(ToolHost& host, const ToolCall& call) {
  return clipGet(call.ctx, *host.actions());
}

ToolResult clipSetTool(ToolHost& host, const ToolCall& call) {
  return clipSet(call.ctx, *host.actions(), call.args.str("text"));
}

ToolResult chatSend(ToolHost& host, const ToolCall& call) {
  host.showChat(ChatMsg{core::Timestamp::now(), "supporter", call.op(),
                        core::cutAtCharBoundary(call.args.str("text"), Session::kChatLimit)});
  return toolOk("ok");
}

ToolResult chatPoll(ToolHost&, const ToolCall& call) {
  const std::vector<ChatMsg> taken = call.access.takeChat();
  return toolOk(core::dump(core::listOrNull(taken, [](const ChatMsg& m) { return toJson(m); })));
}

}  // namespace

std::span<const ToolRow> chatTools() {
  using enum Grant;
  using enum Deadline;
  static constexpr ToolRow kRows[] = {
      {"clip_get", kAccess, "liest Ihre Zwischenablage", kNone, false, clipGetTool},
      {"clip_set", kAccess, "hat Text in Ihre Zwischenablage gelegt", kNone, true, clipSetTool},
      {"chat_send", kAccess, nullptr, kNone, true, chatSend},
      {"chat_poll", kAccess, nullptr, kNone, false, chatPoll},
  };
  return kRows;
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
