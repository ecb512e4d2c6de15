// The file transfer tools of the session: chunks in both directions and the check of a whole file.
#include "agentcore/files.h"
#include "agentcore/session.h"
#include "agentcore/tool_call.h"

namespace tarnu::agentcore {

ToolResult Session::fileGet(const ToolCall& call) {
  return agentcore::fileGet(call.ctx, call.args, call.report);
}

ToolResult Session::filePut(const ToolCall& call) {
  return agentcore::filePut(call.args, *env_.system, call.report);
}

ToolResult Session::fileHash(const ToolCall& call) {
  return agentcore::fileHash(call.ctx, call.args, *env_.system, call.report);
}

}  // namespace tarnu::agentcore
