// The dispatcher for sealed commands: it finds the tool's row, checks the grant, saves first when
// the row asks for it, runs the handler with the session as its host and seals the answer, which
// it builds in one place.
#include <map>

#include "agentcore/access.h"
#include "agentcore/exec_args.h"
#include "agentcore/session.h"
#include "agentcore/tool_call.h"
#include "core/encoding.h"

namespace tarnu::agentcore {

using core::ContextPtr;
using protocol::Message;

namespace {

constexpr const char* kTextNotSavedFirst = "cannot save the session before acting: ";

// The detail of an activity line: the command of run_command, else the path, else the minutes.
std::string activityDetail(const ToolCall& call) {
  if (call.tool == "run_command") return call.args.str("command");
  if (auto& path = call.args.str("path"); !path.empty()) return path;
  if (auto& minutes = call.args.str("minutes"); !minutes.empty()) {
    return "letzte " + minutes + " Minuten";
  }
  return "";
}

// An unknown name is answered as a diagnostic tool would be, its name standing as its activity.
ToolResult unknownTool(ToolHost&, const ToolCall& call) {
  call.report(call.tool, activityDetail(call));
  return toolError("unknown tool " + core::quote(call.tool));
}

constexpr ToolRow kUnknownTool{"", nullptr, Deadline::kTool, true, unknownTool};

constexpr std::span<const ToolRow> (*kFamilies[])() = {
    diagnosticTools, networkTools, fileTools,   chatTools,
    jobTools,        rebootTools,  remoteTools, streamTools,
};

core::Error notGranted() { return core::Error{kNotGranted}; }

}  // namespace

// What a tool may reach of the session: the machine, the person's window, the capture hub and the
// identity record for the reboot tool.
class Session::Host final : public ToolHost {
 public:
  explicit Host(Session& session) : s_(session) {}

  const std::shared_ptr<platform::System>& system() override { return s_.env_.system; }
  const std::shared_ptr<platform::DesktopActions>& actions() override { return s_.env_.actions; }
  const std::shared_ptr<platform::Bridge>& bridge() override { return s_.env_.bridge; }
  const std::shared_ptr<platform::InputLock>& inputLock() override { return s_.env_.inputLock; }
  const std::shared_ptr<CaptureHub>& captures() override { return s_.captures_; }
  const webrtc::PeerFactory& peers() override { return s_.env_.newPeer; }
  const SessionTimings& timings() override { return s_.env_.timings; }
  const std::string& relay() override { return s_.relay_; }

  bool ask(const core::ContextPtr& ctx, std::chrono::milliseconds timeout, Question q) override {
    return s_.ask(ctx, timeout, std::move(q));
  }
  void showChat(const ChatMsg& line) override { s_.showChat(line); }
  std::function<void()> stateReport() override {
    return [weak = s_.weak_from_this()] {
      if (auto self = weak.lock()) self->emitState();
    };
  }

  bool keepConsentForRestart(Access& access) override {
    std::lock_guard lock(s_.mu_);
    if (s_.access_.get() != &access) return false;
    s_.id_.consentOp = access.op();
    s_.id_.consentUntil = core::Timestamp::now() + s_.env_.timings.rebootWindow;
    s_.id_.e2e = access.exportCrypto();
    s_.rebootUntil_ = s_.id_.consentUntil;
    s_.saver_.save(s_.id_);
    return true;
  }
  core::Result<bool> flushIdentity() override { return s_.saver_.flush(); }
  void tellRestarting(const core::ContextPtr& ctx) override {
    (void)s_.send(ctx, typedMessage(protocol::msg::kRebooting));
  }

 private:
  Session& s_;
};

const ToolRow& findTool(std::string_view name) {
  static const auto kTools = [] {
    std::map<std::string_view, const ToolRow*> tools;
    for (auto family : kFamilies) {
      for (const ToolRow& row : family()) tools.emplace(row.name, &row);
    }
    return tools;
  }();
  auto it = kTools.find(name);
  return it == kTools.end() ? kUnknownTool : *it->second;
}

void Session::reply(const ContextPtr& c, const std::string& id, core::Result<std::string> sealed) {
  Message reply = typedMessage(protocol::msg::kResult);
  reply.id = id;
  if (sealed) {
    reply.sealed = std::move(*sealed);
  } else {
    reply.error = sealed.error().message;
  }
  (void)send(c, reply);
}

std::optional<Session::OpenedExec> Session::openExec(const ContextPtr& c, const Message& msg) {
  OpenedExec call;
  call.access = access();
  if (!call.access || call.access->ended()) {
    reply(c, msg.id, std::unexpected(notGranted()));
    return std::nullopt;
  }
  auto opened = call.access->crypto()->Open(msg.tool, msg.sealed, true);
  if (!opened) {
    reply(c, msg.id, std::unexpected(opened.error()));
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
    reply(c, m.id, core::fail(kTooManyCommands));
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
  const core::StringMap args = openedArgs(opened.payload);  // arguments in the clear are never used
  core::wipe(opened.payload);

  // The tool runs as work of this supporter's access: it ends when their access does, and the
  // access does not finish ending before the tool has returned. The one access question grants
  // screen and control with everything else, so a live access is the whole check.
  auto running = access.enter();
  if (!running) return reply(ctx, msg.id, std::unexpected(notGranted()));
  const ToolRow& row = findTool(msg.tool);
  ToolResult result = runTool(row, msg.tool, access, args);
  if (access.ended()) {  // released or replaced meanwhile: the result is sealed for nobody
    return reply(ctx, msg.id, std::unexpected(notGranted()));
  }
  core::Json body;
  body["output"] = std::move(result.output);  // a file chunk is over a megabyte
  if (result.error && !result.error->message.empty()) body["error"] = result.error->message;
  auto sealed = access.crypto()->Seal(msg.tool, body, opened.n, opened.sender);
  if (!sealed) return reply(ctx, msg.id, std::unexpected(sealed.error()));
  reply(ctx, msg.id, std::move(sealed->text));
}

ToolResult Session::runTool(const ToolRow& row, const std::string& tool, Access& access,
                            const core::StringMap& args) {
  auto work = row.deadline == Deadline::kTool
                  ? core::Context::withTimeout(access.context(), env_.timings.toolTimeout)
                  : core::Context::withCancel(access.context());
  // Held by a job's end as well, so it keeps the window itself, not the session.
  ActivityReport report = [ui = ui_, op = access.op()](const std::string& text,
                                                       const std::string& detail) {
    ui->OnActivity(Activity{core::Timestamp::now(), op, text, detail});
  };
  const ToolCall call{tool, work, access, args, std::move(report)};
  ToolResult result = [&] {
    if (row.saveFirst) {
      // A tool that the relay may replay after a crash does not act unless its record can be
      // kept.
      if (auto saved = saveCrypto(access); !saved) {
        return toolError(kTextNotSavedFirst + saved.error().message);
      }
    }
    if (row.activity != nullptr) call.report(row.activity, activityDetail(call));
    Host host(*this);
    return row.run(host, call);
  }();
  work->cancel();
  return result;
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

}  // namespace tarnu::agentcore
