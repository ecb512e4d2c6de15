// The dispatcher for sealed commands: one table names every tool with the grant it needs, its
// activity line, its deadline and its handler.
#include <map>

#include "agentcore/access.h"
#include "agentcore/exec_args.h"
#include "agentcore/input.h"
#include "agentcore/session.h"
#include "agentcore/tool_call.h"
#include "agentcore/tools.h"
#include "core/encoding.h"

namespace tarnu::agentcore {

using core::ContextPtr;
using protocol::Message;

namespace {

constexpr const char* kTextNotSavedFirst = "cannot save the session before acting: ";

enum class Deadline {
  kNone,  // runs while the access lasts, or by a limit of its own
  kTool,  // also ends at the tool timeout (80 s)
};

// The detail of an activity line: the command of run_command, else the path, else the minutes.
std::string activityDetail(const ToolCall& call) {
  if (call.tool == "run_command") return call.str("command");
  if (auto path = call.str("path"); !path.empty()) return path;
  if (auto minutes = call.str("minutes"); !minutes.empty()) return "letzte " + minutes + " Minuten";
  return "";
}

}  // namespace

struct Session::ToolEntry {
  Grant grant;
  // Reported before the tool runs, with the detail of its arguments; null when the tool reports
  // for itself. The diagnostic path names an unknown tool by its name.
  const char* activity;
  Deadline deadline;
  // The crypto state reaches the file before the tool runs: a tool that changes something, or
  // runs what the supporter asks, must not open again when the relay replays it after a crash.
  bool saveFirst;
  ToolResult (Session::*run)(const ToolCall&);
};

const Session::ToolEntry& Session::toolEntry(const std::string& tool) {
  using enum Grant;
  using enum Deadline;
  static const std::map<std::string, ToolEntry, std::less<>> kTools = {
      {"logs", {kAccess, "liest Fehlerprotokolle", kTool, true, &Session::diagnostic}},
      {"list_dir", {kAccess, "öffnet Ordner", kTool, true, &Session::diagnostic}},
      {"services", {kAccess, "liest Dienste", kTool, true, &Session::diagnostic}},
      {"processes", {kAccess, "liest laufende Programme", kTool, true, &Session::diagnostic}},
      {"read_file", {kAccess, "liest Datei", kTool, true, &Session::diagnostic}},
      {"run_command", {kAccess, "führt Befehl aus", kTool, true, &Session::diagnostic}},
      {"system_info", {kAccess, "liest Systeminformationen", kTool, true, &Session::diagnostic}},
      {"file_get", {kAccess, nullptr, kTool, false, &Session::fileGet}},
      {"file_put", {kAccess, nullptr, kNone, true, &Session::filePut}},
      {"file_hash", {kAccess, nullptr, kTool, false, &Session::fileHash}},
      {"clip_get", {kAccess, "liest Ihre Zwischenablage", kNone, false, &Session::clipGet}},
      {"clip_set",
       {kAccess, "hat Text in Ihre Zwischenablage gelegt", kNone, true, &Session::clipSet}},
      {"chat_send", {kAccess, nullptr, kNone, true, &Session::chatSend}},
      {"chat_poll", {kAccess, nullptr, kNone, false, &Session::chatPoll}},
      {"screen_list", {kAccess, nullptr, kNone, false, &Session::screenList}},
      {"job_start", {kAccess, nullptr, kNone, true, &Session::jobStart}},
      {"job_status", {kAccess, nullptr, kNone, false, &Session::jobStatus}},
      {"job_cancel", {kAccess, nullptr, kNone, true, &Session::jobCancel}},
      {"reboot", {kAccess, nullptr, kNone, false, &Session::reboot}},
      {"screen_frame", {kScreen, nullptr, kNone, false, &Session::screenFrame}},
      {"screen_end", {kScreen, nullptr, kNone, true, &Session::screenEnd}},
      {"input", {kControl, nullptr, kNone, true, &Session::input}},
      {"lock_input", {kControl, nullptr, kNone, true, &Session::lockInput}},
      {"stream_start", {kScreen, nullptr, kNone, true, &Session::streamStart}},
      {"stream_stop", {kAccess, nullptr, kNone, true, &Session::streamStop}},
  };
  // Any other name takes the diagnostic path, which answers that the tool is unknown.
  static const ToolEntry kDiagnostic{kAccess, nullptr, kTool, true, &Session::diagnostic};
  auto it = kTools.find(tool);
  return it == kTools.end() ? kDiagnostic : it->second;
}

std::string ToolCall::str(const char* key) const { return argument(args, key); }
int ToolCall::integer(const char* key) const { return parseDecimal(str(key)); }
std::int64_t ToolCall::offset(const char* key) const { return parseOffset(str(key)); }
bool ToolCall::flag(const char* key) const { return str(key) == "true"; }

std::optional<Session::OpenedExec> Session::openExec(const ContextPtr& c, const Message& msg) {
  Message reply = typedMessage("result");
  reply.id = msg.id;
  OpenedExec call;
  call.access = access();
  if (!call.access || call.access->ended()) {
    reply.error = kNotGranted;
    (void)send(c, reply);
    return std::nullopt;
  }
  auto opened = call.access->crypto()->Open(msg.tool, msg.sealed, true);
  if (!opened) {
    reply.error = opened.error().message;
    (void)send(c, reply);
    return std::nullopt;
  }
  call.msg = msg;
  call.payload = std::move(opened->payload);
  call.n = opened->n;
  call.sender = std::move(opened->sender);
  return call;
}

void Session::admitExec(const ContextPtr& c, const Message& m) {
  if (execsRunning_.fetch_add(1) >= kExecLimit) {
    execsRunning_.fetch_sub(1);
    Message busy = typedMessage("result");
    busy.id = m.id;
    busy.error = kTooManyCommands;
    (void)send(c, busy);
    return;
  }
  auto call = openExec(c, m);
  if (!call) {
    execsRunning_.fetch_sub(1);
    return;
  }
  tasks_.spawn([self = shared_from_this(), c, call = std::move(*call)]() mutable {
    self->handleExec(c, std::move(call));
    self->execsRunning_.fetch_sub(1);
  });
}

void Session::handleExec(const ContextPtr& ctx, OpenedExec opened) {
  const Message& msg = opened.msg;
  Access& access = *opened.access;
  Message reply = typedMessage("result");
  reply.id = msg.id;
  const core::StringMap args = openedArgs(opened.payload);  // arguments in the clear are never used
  core::wipe(opened.payload);

  // The tool runs as work of this supporter's access: it ends when their access does, and the
  // access does not finish ending before the tool has returned.
  auto running = access.enter();
  const ToolEntry& entry = toolEntry(msg.tool);
  if (!running || !access.allows(entry.grant)) {
    reply.error = kNotGranted;
    (void)send(ctx, reply);
    return;
  }
  auto work = entry.deadline == Deadline::kTool
                  ? core::Context::withTimeout(access.context(), env_.timings.toolTimeout)
                  : core::Context::withCancel(access.context());
  ToolCall call{msg.tool, work, access, args,
                [this, op = access.op()](const std::string& text, const std::string& detail) {
                  ui_->OnActivity(Activity{core::Timestamp::now(), op, text, detail});
                }};
  ToolResult result = runEntry(entry, call);
  work->cancel();
  if (access.ended()) {  // released or replaced meanwhile: the result is sealed for nobody
    reply.error = kNotGranted;
    (void)send(ctx, reply);
    return;
  }

  core::Json body;
  body["output"] = std::move(result.output);  // a file chunk is over a megabyte
  if (result.error && !result.error->message.empty()) body["error"] = result.error->message;
  if (auto sealed = access.crypto()->Seal(msg.tool, body, opened.n, opened.sender)) {
    reply.sealed = sealed->text;
  } else {
    reply.error = sealed.error().message;
  }
  (void)send(ctx, reply);
}

ToolResult Session::runEntry(const ToolEntry& entry, const ToolCall& call) {
  if (entry.saveFirst) {
    // A tool that the relay may replay after a crash does not act unless its record can be kept.
    if (auto saved = saveCrypto(call.access); !saved) {
      return toolError(kTextNotSavedFirst + saved.error().message);
    }
  }
  if (entry.activity != nullptr || entry.run == &Session::diagnostic) {
    call.report(entry.activity != nullptr ? entry.activity : call.tool, activityDetail(call));
  }
  return (this->*entry.run)(call);
}

core::Result<> Session::saveCrypto(const Access& access) {
  {
    std::lock_guard lock(mu_);
    // The record is the current consent's: an ended access has nothing in it to keep.
    if (access.ended()) return core::fail(kNotGranted);
    id_.e2e = access.exportCrypto();
    saver_.save(id_);
  }
  // A slow folder holds up no command: what it is waiting for still lands once it answers. Nor
  // does a folder that is never read: no older record there can resume and let a replay open.
  auto saved = saver_.flush();
  if (!saved && store_.readable()) return std::unexpected(saved.error());
  return {};
}

ToolResult Session::diagnostic(const ToolCall& call) {
  ToolResult result = runTool(call.ctx, call.tool, call.args, *env_.actions, *env_.system);
  result.output = protocol::Truncate(result.output, kDiagnosticOutputLimit);
  return result;
}

}  // namespace tarnu::agentcore
