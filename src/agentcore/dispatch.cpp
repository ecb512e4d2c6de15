// The dispatcher for sealed commands and its secondary router.
#include "agentcore/capture.h"
#include "agentcore/exec_args.h"
#include "agentcore/files.h"
#include "agentcore/permissions.h"
#include "agentcore/session.h"
#include "agentcore/tools.h"
#include "core/encoding.h"

namespace tarnu::agentcore {

using core::ContextPtr;
using protocol::Message;

namespace {

constexpr const char* kNotGranted = "access not granted by customer";

bool routedToExtra(const std::string& tool) {
  return tool == "clip_get" || tool == "clip_set" || tool == "chat_poll" || tool == "chat_send" ||
         tool == "file_get" || tool == "file_put" || tool == "file_hash" || tool == "screen_list";
}

std::string diagnosticText(const std::string& tool) {
  static const std::map<std::string, std::string> kTexts = {
      {"logs", "liest Fehlerprotokolle"},
      {"list_dir", "öffnet Ordner"},
      {"services", "liest Dienste"},
      {"processes", "liest laufende Programme"},
      {"read_file", "liest Datei"},
      {"run_command", "führt Befehl aus"},
      {"system_info", "liest Systeminformationen"},
  };
  auto it = kTexts.find(tool);
  return it == kTexts.end() ? tool : it->second;
}

std::string arg(const core::StringMap& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? std::string() : it->second;
}

std::string diagnosticDetail(const std::string& tool, const core::StringMap& args) {
  if (tool == "run_command") return arg(args, "command");
  if (auto path = arg(args, "path"); !path.empty()) return path;
  if (auto minutes = arg(args, "minutes"); !minutes.empty())
    return "letzte " + minutes + " Minuten";
  return "";
}

}  // namespace

std::optional<Session::OpenedExec> Session::openExec(const ContextPtr& c, const Message& msg) {
  Message reply = typedMessage("result");
  reply.id = msg.id;
  OpenedExec call;
  {
    std::lock_guard lock(mu_);
    call.op = operator_;
    call.crypto = e2e_;
    call.access = access_;
  }
  if (call.op.empty() || !call.crypto || !call.access) {
    reply.error = kNotGranted;
    (void)send(c, reply);
    return std::nullopt;
  }
  auto opened = call.crypto->Open(msg.tool, msg.sealed, true);
  if (!opened) {
    reply.error = opened.error().message;
    (void)send(c, reply);
    return std::nullopt;
  }
  call.msg = msg;
  call.payload = std::move(opened->payload);
  call.n = opened->n;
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

void Session::handleExec(const ContextPtr& ctx, OpenedExec call) {
  Message& request = call.msg;
  const Message& msg = request;
  const std::string& op = call.op;
  const std::shared_ptr<e2e::Session>& crypto = call.crypto;
  const ContextPtr& access = call.access;
  Message reply = typedMessage("result");
  reply.id = msg.id;
  request.sealed.clear();
  request.args = openedArgs(call.payload);  // arguments in the clear are never used
  core::wipe(call.payload);

  // The tool works for this supporter only: it ends when their access does.
  auto work = core::Context::withCancel(access);
  ToolResult result;
  if (isRemoteTool(msg.tool)) {
    result = remote(work, op, request);
  } else if (msg.tool == "stream_start") {
    result = streamStart(op, request.args);
  } else if (msg.tool == "stream_stop") {
    stopStream();
    result = toolOk("ok");
  } else if (msg.tool == "reboot") {
    result = reboot(op);
  } else if (msg.tool == "job_start" || msg.tool == "job_status" || msg.tool == "job_cancel") {
    result = jobTool(op, request);
  } else if (routedToExtra(msg.tool)) {
    result = extra(work, op, request);
  } else {
    result = diagnostic(work, op, request);
  }
  work->cancel();
  if (access->done()) {  // released or replaced meanwhile: the result is sealed for nobody
    reply.error = kNotGranted;
    (void)send(ctx, reply);
    return;
  }

  core::Json body;
  body["output"] = std::move(result.output);  // a file chunk is over a megabyte
  if (result.error && !result.error->message.empty()) body["error"] = result.error->message;
  if (auto sealed = crypto->Seal(msg.tool, body, call.n)) {
    reply.sealed = sealed->text;
  } else {
    reply.error = sealed.error().message;
  }
  (void)send(ctx, reply);
}

ToolResult Session::diagnostic(const ContextPtr& ctx, const std::string& op, const Message& msg) {
  {
    std::lock_guard lock(mu_);
    if (e2e_) id_.e2e = e2e_->Export();
    store_.save(id_);
  }
  ui_->OnActivity(Activity{core::Timestamp::now(), op, diagnosticText(msg.tool),
                           diagnosticDetail(msg.tool, msg.args)});
  auto limited = core::Context::withTimeout(ctx, env_.timings.toolTimeout);
  ToolResult result = runTool(limited, msg.tool, msg.args, *env_.actions, *env_.system);
  limited->cancel();
  result.output = protocol::Truncate(result.output, kDiagnosticOutputLimit);
  return result;
}

ToolResult Session::extra(const ContextPtr& ctx, const std::string& op, const Message& msg) {
  const std::string& tool = msg.tool;
  const ActivityReport report = [&](const std::string& text, const std::string& detail) {
    ui_->OnActivity(Activity{core::Timestamp::now(), op, text, detail});
  };
  if (tool == "file_get") {
    auto limited = core::Context::withTimeout(ctx, env_.timings.toolTimeout);
    ToolResult result = fileGet(limited, msg.args, report);
    limited->cancel();
    return result;
  }
  if (tool == "file_put") return filePut(msg.args, *env_.system, report);
  if (tool == "file_hash") {
    auto limited = core::Context::withTimeout(ctx, env_.timings.toolTimeout);
    ToolResult result = fileHash(limited, msg.args, *env_.system, report);
    limited->cancel();
    return result;
  }
  if (tool == "clip_get") {
    ui_->OnActivity(Activity{core::Timestamp::now(), op, "liest Ihre Zwischenablage", ""});
    return clipGet(ctx, *env_.actions);
  }
  if (tool == "clip_set") {
    ui_->OnActivity(
        Activity{core::Timestamp::now(), op, "hat Text in Ihre Zwischenablage gelegt", ""});
    return clipSet(ctx, *env_.actions, arg(msg.args, "text"));
  }
  if (tool == "chat_send") {
    showChat(ChatMsg{core::Timestamp::now(), "supporter", op,
                     core::cutAtCharBoundary(arg(msg.args, "text"), kChatLimit)});
    return toolOk("ok");
  }
  if (tool == "chat_poll") {
    std::vector<ChatMsg> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(outbox_);
    }
    return toolOk(core::dump(core::listOrNull(taken, [](const ChatMsg& m) { return toJson(m); })));
  }
  if (tool == "screen_list") return toolOk(screenListJson(*env_.bridge));
  return toolError("unknown tool " + core::quote(tool));
}

}  // namespace tarnu::agentcore
