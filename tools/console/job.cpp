/*
 * Runs a script as a job on the agent and streams its output to a callback until the job has ended
 * and its output is drained. Each round asks for the output past the last offset and moves that
 * offset on; when the caller's context ends, one round sends a cancel instead and polling goes on
 * under a separate time limit.
 */
#include "console/job.h"

namespace tarnu::console {

namespace {

using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 30s;
constexpr auto kCancelGrace = 30s;  // how long we wait for a cancelled job to report its end

struct Status {
  std::string output;
  std::int64_t offset = 0;
  bool done = false;
  bool truncated = false;
  std::int64_t exit = 0;
  std::string error;
  std::string id;
};

core::Result<Status> call(Console& console, const core::ContextPtr& ctx, const std::string& tool,
                          const core::StringMap& args) {
  auto reply = console.exec(core::Context::withTimeout(ctx, kRequestTimeout), tool, args);
  if (!reply) return std::unexpected(reply.error());
  // Errors of the transport, the agent and the tool all become a failed result here. The job's own
  // error stays in Status, for followJob to report at the end.
  if (!reply->plainError.empty()) return core::fail(reply->plainError);
  if (!reply->error.empty()) return core::fail(reply->error);
  auto json = core::parse(reply->output);
  Status s;
  if (!json || !core::JsonReader(*json)
                    .str("id", s.id)
                    .str("output", s.output)
                    .i64("offset", s.offset)
                    .boolean("done", s.done)
                    .boolean("truncated", s.truncated)
                    .i64("exit", s.exit)
                    .str("error", s.error)
                    .ok()) {
    return core::fail("bad job status: " + reply->output);
  }
  return s;
}

}  // namespace

core::Result<JobEnd> followJob(Console& console, const core::ContextPtr& ctx,
                               const JobRequest& request,
                               const std::function<void(std::string_view)>& out) {
  auto started = call(console, ctx, "job_start",
                      {{"script", request.script},
                       {"title", request.title},
                       {"admin", request.admin ? "true" : "false"}});
  if (!started) return std::unexpected(started.error());
  JobEnd end{.id = started->id};
  // Once ctx ends, requests run on a context of their own, so the end can still be seen.
  auto own = core::Context::withCancel(core::Context::background());
  core::ContextPtr after;
  std::int64_t offset = 0;
  std::string tool = "job_status";
  while (true) {
    if (ctx->done() && !end.cancelled) {
      // Set once, so the cancel is sent a single time and its grace period is not restarted.
      end.cancelled = true;
      tool = "job_cancel";
      after = core::Context::withTimeout(own, kCancelGrace);
    }
    const core::ContextPtr& rctx = end.cancelled ? after : ctx;
    auto s = call(console, rctx, tool, {{"id", end.id}, {"offset", std::to_string(offset)}});
    if (!s && !end.cancelled && ctx->done()) continue;  // interrupted: cancel on the next round
    if (!s) return std::unexpected(s.error());
    tool = "job_status";
    if (s->truncated) {
      // With offset 100, a new offset of 5000 and 4000 bytes of output, the piece starts at 1000,
      // so 900 bytes were lost.
      std::int64_t lost = s->offset - static_cast<std::int64_t>(s->output.size()) - offset;
      out("\n[" + std::to_string(lost) + " bytes of output lost]\n");
    }
    out(s->output);
    const bool more = s->offset != offset;
    offset = s->offset;
    // A finished job may still have output to fetch, so the loop ends only on a round that brings
    // nothing new.
    if (s->done && !more) {
      end.exit = static_cast<int>(s->exit);
      end.error = s->error;
      return end;
    }
    if (!more) (end.cancelled ? after : ctx)->waitFor(request.pollInterval);
  }
}

}  // namespace tarnu::console
