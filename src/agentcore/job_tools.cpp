// The job tools: start, follow and cancel a supporter's script jobs.
#include "agentcore/access.h"
#include "agentcore/jobs.h"
#include "agentcore/tool_call.h"

namespace tarnu::agentcore {

namespace {

constexpr const char* kUntitled = "Befehl";

std::string firstLine(const std::string& script) {
  std::string_view text = script;
  text.remove_prefix(std::min(text.find_first_not_of(" \t\r\n"), text.size()));
  return std::string(text.substr(0, text.find('\n')));
}

ToolResult jobStart(ToolHost& host, const ToolCall& call) {
  const std::string& script = call.args.str("script");
  if (blank(script)) return toolError("empty script");
  const std::string& title = call.args.str("title");
  const std::string label = title.empty() ? kUntitled : title;
  const bool admin = call.args.flag("admin");
  // The line at the job's end goes through the call's report, which holds the window itself and
  // so outlives the host.
  auto job =
      call.access.jobs().start(title, scriptCommand(script, admin, *host.actions(), *host.system()),
                               [report = call.report, label](const Job&, int exit) {
                                 report("Skript fertig: " + label, "Exit " + std::to_string(exit));
                               });
  if (!job) return toolError(job.error().message);
  // The system's password dialog names only the shell, so the person sees here what will run.
  call.report("startet Skript: " + label, admin ? firstLine(script) : "");
  return toolOk(core::dump(toJson((*job)->status(0))));
}

// The status of the job the call names from the offset it asks for.
ToolResult jobReply(ToolHost& host, const ToolCall& call, Job& job) {
  JobStatus s = job.status(call.args.offset("offset"));
  s.admin = host.system()->effectiveUid() == 0;
  return toolOk(core::dump(toJson(s)));
}

ToolResult jobStatus(ToolHost& host, const ToolCall& call) {
  auto job = call.access.jobs().find(call.args.str("id"));
  if (!job) return toolError("unknown job");
  return jobReply(host, call, *job);
}

ToolResult jobCancel(ToolHost& host, const ToolCall& call) {
  auto job = call.access.jobs().find(call.args.str("id"));
  if (!job) return toolError("unknown job");
  job->cancel();
  call.report("Skript abgebrochen: " + job->title(), "");
  return jobReply(host, call, *job);
}

}  // namespace

std::span<const ToolRow> jobTools() {
  using enum Deadline;
  static constexpr ToolRow kRows[] = {
      {"job_start", nullptr, kNone, true, jobStart},
      {"job_status", nullptr, kNone, false, jobStatus},
      {"job_cancel", nullptr, kNone, true, jobCancel},
  };
  return kRows;
}

}  // namespace tarnu::agentcore
