// Script jobs: background scripts of up to 60 minutes whose output the supporter polls.
#include "agentcore/jobs.h"

#include <charconv>
#include <thread>

#include "agentcore/session.h"
#include "protocol/message.h"

namespace tarnu::agentcore {

namespace {

constexpr std::size_t kJobIdLength = 8;
constexpr const char* kUntitled = "Befehl";

// How many bytes at the end of text start a UTF-8 character that continues beyond it.
std::size_t splitCharacterTail(std::string_view text) {
  for (std::size_t k = 1; k <= 3 && k <= text.size(); ++k) {
    auto c = static_cast<unsigned char>(text[text.size() - k]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > k ? k : 0;
  }
  return 0;
}

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

std::string argument(const core::StringMap& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? std::string() : it->second;
}

}  // namespace

core::Json toJson(const JobStatus& s) {
  core::Json j;
  j["id"] = s.id;
  j["title"] = s.title;
  j["output"] = s.output;
  j["offset"] = s.offset;
  j["done"] = s.done;
  j["exit"] = s.exit;
  core::putNonEmpty(j, "error", s.error);
  j["runningSeconds"] = s.runningSeconds;
  j["admin"] = s.admin;
  core::putTrue(j, "truncated", s.truncated);
  return j;
}

Job::Job(std::string id, std::string title, core::ContextPtr ctx)
    : id_(std::move(id)), title_(std::move(title)), ctx_(std::move(ctx)) {}

void Job::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  data_.append(bytes);
  std::size_t retained = data_.size() - head_;
  if (retained > kRetained) {
    std::size_t dropped = retained - kRetained;
    head_ += dropped;
    base_ += static_cast<std::int64_t>(dropped);
  }
  if (head_ >= kRetained) {  // compact once as much was dropped as is kept
    data_.erase(0, head_);
    head_ = 0;
  }
}

JobStatus Job::status(std::int64_t offset) const {
  std::lock_guard lock(mu_);
  JobStatus s;
  s.id = id_;
  s.title = title_;
  s.done = done_;
  s.exit = exit_;
  s.error = errMsg_;
  s.runningSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_)
          .count();
  std::string_view out(data_);
  out.remove_prefix(head_);
  std::int64_t r = offset - base_;
  if (r < 0) {
    s.truncated = true;
    r = 0;
  }
  std::size_t start = std::min(static_cast<std::size_t>(r), out.size());
  std::size_t n = std::min(out.size() - start, kWindow);
  // A character cut by the window would arrive as two replacement characters; it goes whole
  // into the next window instead, when there is one.
  if (n > 0 && (start + n < out.size() || !done_)) {
    std::size_t tail = splitCharacterTail(out.substr(start, n));
    if (tail < n) n -= tail;
  }
  s.output = std::string(out.substr(start, n));
  s.offset = base_ + static_cast<std::int64_t>(start + n);
  return s;
}

void Job::finish(const core::ProcessResult& result) {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    if (ctx_->deadlineExceeded()) errMsg_ = kTimeoutText;
    exit_ = result.exitStatus;
    // The context's own end shows as the kill; any other error (the program could not be
    // started after all) is the job's.
    if (result.error && !ctx_->done() && errMsg_.empty()) errMsg_ = result.error->message;
  }
  ctx_->cancel();
}

int Job::exitStatus() const {
  std::lock_guard lock(mu_);
  return exit_;
}

std::vector<std::string> scriptCommand(const std::string& script, bool admin,
                                       const platform::DesktopActions& actions,
                                       const platform::System& system) {
  if (admin && system.effectiveUid() != 0) return actions.elevatedCommand(script);
  return {"/bin/sh", "-c", script};
}

std::int64_t parseOffset(const std::string& text) {
  std::string_view digits = text;
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

ToolResult Session::jobTool(const std::string& op, const protocol::Message& msg) {
  const auto& args = msg.args;
  if (msg.tool == "job_start") {
    auto job = startJob(op, argument(args, "title"), argument(args, "script"),
                        argument(args, "admin") == "true");
    if (!job) return toolError(job.error().message);
    return toolOk(core::dump(toJson((*job)->status(0))));
  }
  if (msg.tool != "job_status" && msg.tool != "job_cancel") return toolError("unknown job tool");
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    if (auto it = jobs_.find(argument(args, "id")); it != jobs_.end()) job = it->second;
  }
  if (!job) return toolError("unknown job");
  if (msg.tool == "job_cancel") {
    job->cancel();
    ui_->OnActivity(
        Activity{core::Timestamp::now(), op, "Skript abgebrochen: " + job->title(), ""});
  }
  JobStatus s = job->status(parseOffset(argument(args, "offset")));
  s.admin = env_.system->effectiveUid() == 0;
  return toolOk(core::dump(toJson(s)));
}

core::Result<std::shared_ptr<Job>> Session::startJob(const std::string& op,
                                                     const std::string& title,
                                                     const std::string& script, bool admin) {
  if (blank(script)) return core::fail("empty script");
  // The job outlives the request and the connection; only stopJobs, a cancel or the deadline
  // end it.
  auto ctx = core::Context::withTimeout(core::Context::background(), Job::kDeadline);
  auto job = std::make_shared<Job>(protocol::NewID().substr(0, kJobIdLength), title, ctx);
  auto argv = scriptCommand(script, admin, *env_.actions, *env_.system);
  // The runner reports a missing program only once it runs; here it must refuse the start.
  if (!core::lookPath(argv.front())) {
    ctx->cancel();
    return core::fail("exec: " + core::quote(argv.front()) +
                      ": executable file not found in $PATH");
  }
  {
    std::lock_guard lock(mu_);
    jobs_[job->id()] = job;
  }
  const std::string label = title.empty() ? kUntitled : title;
  ui_->OnActivity(Activity{core::Timestamp::now(), op, "startet Skript: " + label, ""});
  std::thread([self = shared_from_this(), job, argv = std::move(argv), op, label] {
    core::ProcessOptions options;
    options.onOutput = [&job](std::string_view chunk) { job->Write(chunk); };
    options.killLeftovers = true;  // what the script started ends with the job
    job->finish(core::runProcess(job->context(), argv, options));
    self->ui_->OnActivity(Activity{core::Timestamp::now(), op, "Skript fertig: " + label,
                                   "Exit " + std::to_string(job->exitStatus())});
  }).detach();
  return job;
}

void Session::stopJobs() {
  std::map<std::string, std::shared_ptr<Job>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(jobs_);
  }
  for (auto& [id, job] : taken) job->cancel();
}

}  // namespace tarnu::agentcore
