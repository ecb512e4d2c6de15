// Script jobs: background scripts of up to 60 minutes whose output the supporter polls.
#include "agentcore/jobs.h"

#include <algorithm>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "protocol/message.h"

namespace tarnu::agentcore {

namespace {

constexpr std::size_t kJobIdLength = 8;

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
    // A job stopped before its process ran ends like one killed while running.
    const bool stopped = result.error && ctx_->done();
    exit_ = stopped && result.exitStatus == 0 ? -1 : result.exitStatus;
    // The context's own end shows as the kill; any other error (the program could not be
    // started after all) is the job's.
    if (result.error && !ctx_->done() && errMsg_.empty()) errMsg_ = result.error->message;
    // Nothing is written any more: the dropped bytes and the spare room go.
    data_.erase(0, head_);
    head_ = 0;
    data_.shrink_to_fit();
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

JobTable::JobTable(core::ContextPtr parent, Limits limits)
    : parent_(std::move(parent)), limits_(limits) {}

JobTable::~JobTable() { close(); }

core::Result<std::shared_ptr<Job>> JobTable::start(const std::string& title,
                                                   std::vector<std::string> argv, OnEnd onEnd) {
  auto ctx = core::Context::withTimeout(parent_, limits_.deadline);
  auto job = std::make_shared<Job>(protocol::NewID().substr(0, kJobIdLength), title, ctx);
  std::unique_lock lock(mu_);
  if (closed_ || parent_->done()) {
    ctx->cancel();
    return core::fail(kClosed);
  }
  const auto running =
      static_cast<std::size_t>(std::count_if(jobs_.begin(), jobs_.end(), [](const auto& entry) {
        return !entry.second->context()->done();
      }));
  if (running >= limits_.running) {
    ctx->cancel();
    return core::fail(kTooManyJobs);
  }
  // A job is entered only once its program runs: one that cannot start (missing, or its exec
  // fails) is refused here, with nothing to follow and nothing to report.
  std::promise<std::optional<core::Error>> started;
  auto outcome = started.get_future();
  try {
    std::thread([this, job, argv = std::move(argv), onEnd = std::move(onEnd),
                 started = std::move(started)]() mutable {
      core::ProcessOptions options;
      options.onOutput = [&job](std::string_view chunk) { job->Write(chunk); };
      options.killLeftovers = true;  // what the script started ends with the job
      bool ran = false;
      options.onStarted = [&] {
        ran = true;
        started.set_value(std::nullopt);
      };
      auto result = core::runProcess(job->context(), argv, options);
      if (ran) {
        job->finish(result);
        keepFinished(job->id());
        onEnd(*job, job->exitStatus());
      } else {
        job->cancel();
        started.set_value(result.error.value_or(core::Error{"cannot start job"}));
      }
      std::lock_guard done(mu_);
      if (--threads_ == 0) idle_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    ctx->cancel();
    return core::fail(std::string("cannot start job: ") + e.what());
  }
  ++threads_;
  if (auto failed = outcome.get()) return std::unexpected(*failed);
  jobs_[job->id()] = job;
  return job;
}

void JobTable::keepFinished(const std::string& id) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  finished_.push_back(id);
  while (finished_.size() > limits_.finished) {
    jobs_.erase(finished_.front());
    finished_.pop_front();
  }
}

std::shared_ptr<Job> JobTable::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

void JobTable::close() {
  std::map<std::string, std::shared_ptr<Job>> taken;
  std::unique_lock lock(mu_);
  closed_ = true;
  taken.swap(jobs_);
  finished_.clear();
  for (auto& [id, job] : taken) job->cancel();
  idle_.wait(lock, [this] { return threads_ == 0; });
}

}  // namespace tarnu::agentcore
