// The job tools of the session: start, follow and cancel a supporter's script jobs.
#include "agentcore/access.h"
#include "agentcore/jobs.h"
#include "agentcore/session.h"
#include "agentcore/tool_call.h"

namespace tarnu::agentcore {

namespace {

constexpr const char* kUntitled = "Befehl";

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

std::string firstLine(const std::string& script) {
  std::string_view text = script;
  text.remove_prefix(std::min(text.find_first_not_of(" \t\r\n"), text.size()));
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

ToolResult Session::jobStart(const ToolCall& call) {
  const std::string script = call.str("script");
  if (blank(script)) return toolError("empty script");
  const std::string title = call.str("title");
  const std::string label = title.empty() ? kUntitled : title;
  const bool admin = call.flag("admin");
  auto job = call.access.jobs().start(
      title, scriptCommand(script, admin, *env_.actions, *env_.system),
      [ui = ui_, op = call.op(), label](const Job&, int exit) {
        ui->OnActivity(Activity{core::Timestamp::now(), op, "Skript fertig: " + label,
                                "Exit " + std::to_string(exit)});
      });
  if (!job) return toolError(job.error().message);
  // The system's password dialog names only the shell, so the person sees here what will run.
  call.report("startet Skript: " + label, admin ? firstLine(script) : "");
  return toolOk(core::dump(toJson((*job)->status(0))));
}

ToolResult Session::jobStatus(const ToolCall& call) {
  auto job = call.access.jobs().find(call.str("id"));
  if (!job) return toolError("unknown job");
  JobStatus s = job->status(call.offset("offset"));
  s.admin = env_.system->effectiveUid() == 0;
  return toolOk(core::dump(toJson(s)));
}

ToolResult Session::jobCancel(const ToolCall& call) {
  auto job = call.access.jobs().find(call.str("id"));
  if (!job) return toolError("unknown job");
  job->cancel();
  call.report("Skript abgebrochen: " + job->title(), "");
  JobStatus s = job->status(call.offset("offset"));
  s.admin = env_.system->effectiveUid() == 0;
  return toolOk(core::dump(toJson(s)));
}

}  // namespace tarnu::agentcore
