#pragma once

// A tool is one row and one handler: the call a handler gets, the host it may reach, the row that
// names it, and the rows each family file exports.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agentcore/access.h"
#include "agentcore/args.h"
#include "agentcore/timings.h"
#include "agentcore/tool_result.h"
#include "agentcore/ui.h"
#include "core/context.h"
#include "platform/bridge.h"
#include "platform/desktop_actions.h"
#include "platform/input_lock.h"
#include "platform/system.h"
#include "webrtc/peer_connection.h"

namespace tarnu::agentcore {

class CaptureHub;

// Reports one activity line (text, detail) with the operator's name.
using ActivityReport = std::function<void(const std::string& text, const std::string& detail)>;

// One command of the supporter as its tool sees it.
struct ToolCall {
  const std::string& tool;
  // Ends with the supporter's access, and at the tool's deadline if its row has one.
  core::ContextPtr ctx;
  // The supporter's access, with their presence, chat, jobs, stream and input lock.
  Access& access;
  Args args;              // the opened arguments
  ActivityReport report;  // one activity line with the supporter's name

  const std::string& op() const { return access.op(); }
};

// What a tool may reach beyond its call: the machine, the person's window and the session's
// shared pieces. The session is the one host; tests bring their own.
class ToolHost {
 public:
  virtual ~ToolHost() = default;

  // The session's shared pieces, kept by whatever must outlive the call (a stream, a restart).
  virtual const std::shared_ptr<platform::System>& system() = 0;
  virtual const std::shared_ptr<platform::DesktopActions>& actions() = 0;
  virtual const std::shared_ptr<platform::Bridge>& bridge() = 0;
  virtual const std::shared_ptr<platform::InputLock>& inputLock() = 0;
  virtual const std::shared_ptr<CaptureHub>& captures() = 0;
  // The WebRTC stack of the direct stream; empty when there is none.
  virtual const webrtc::PeerFactory& peers() = 0;
  virtual const SessionTimings& timings() = 0;
  // The relay the session connects to, as given (ws:// or wss://).
  virtual const std::string& relay() = 0;

  // The person's window: a question (one at a time, within timeout), a chat line shown, and a
  // report of the current state, which may be kept and called later, also after the session is
  // gone.
  virtual bool ask(const core::ContextPtr& ctx, std::chrono::milliseconds timeout, Question q) = 0;
  virtual void showChat(const ChatMsg& line) = 0;
  virtual std::function<void()> stateReport() = 0;

  // The reboot tool: the consent of `access` is kept for the reboot window (false once it is no
  // longer the current access); the identity file is waited for (false when it did not answer);
  // the relay is told that the agent restarts.
  virtual bool keepConsentForRestart(Access& access) = 0;
  virtual core::Result<bool> flushIdentity() = 0;
  virtual void tellRestarting(const core::ContextPtr& ctx) = 0;
};

using ToolHandler = ToolResult (*)(ToolHost& host, const ToolCall& call);

enum class Deadline {
  kNone,  // runs while the access lasts, or by a limit of its own
  kTool,  // also ends at the tool timeout (80 s)
};

// One tool: its name, its activity line, its deadline and its handler.
struct ToolRow {
  std::string_view name;
  // Reported before the tool runs, with the detail of its arguments; null when the tool reports
  // for itself.
  const char* activity;
  Deadline deadline;
  // The crypto state reaches the file before the tool runs: a tool that changes something, or
  // runs what the supporter asks, must not open again when the relay replays it after a crash.
  bool saveFirst;
  ToolHandler run;
};

// The rows of each tool family, each in its family's file.
std::span<const ToolRow> diagnosticTools();  // tools.cpp
std::span<const ToolRow> networkTools();     // network.cpp
std::span<const ToolRow> fileTools();        // files.cpp
std::span<const ToolRow> chatTools();        // chat.cpp: clipboard and chat
std::span<const ToolRow> jobTools();         // job_tools.cpp
std::span<const ToolRow> rebootTools();      // reboot.cpp
std::span<const ToolRow> remoteTools();      // remote.cpp: frames, input, the input lock
std::span<const ToolRow> streamTools();      // stream_tools.cpp

// The row of a tool by its exact name; any other name finds the row that answers that the tool
// is unknown, which reports the name as its activity.
const ToolRow& findTool(std::string_view name);

}  // namespace tarnu::agentcore
