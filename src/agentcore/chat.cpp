// Clipboard and chat: the supporter reads and fills the clipboard, and talks with the person.
#include "agentcore/access.h"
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
                        core::cutAtCharBoundary(call.args.str("text"), kChatLimit)});
  return toolOk("ok");
}

ToolResult chatPoll(ToolHost&, const ToolCall& call) {
  const std::vector<ChatMsg> taken = call.access.takeChat();
  return toolOk(core::dump(core::listOrNull(taken, [](const ChatMsg& m) { return toJson(m); })));
}

}  // namespace

std::span<const ToolRow> chatTools() {
  using enum Deadline;
  static constexpr ToolRow kRows[] = {
      {"clip_get", "liest Ihre Zwischenablage", kNone, false, clipGetTool},
      {"clip_set", "hat Text in Ihre Zwischenablage gelegt", kNone, true, clipSetTool},
      {"chat_send", nullptr, kNone, true, chatSend},
      {"chat_poll", nullptr, kNone, false, chatPoll},
  };
  return kRows;
}

}  // namespace tarnu::agentcore
