#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agentcore/tool_result.h"
#include "core/context.h"
#include "core/json.h"
#include "core/process.h"
#include "platform/desktop_actions.h"
#include "platform/system.h"

namespace tarnu::agentcore {

using namespace std::chrono_literals;

// What job_start, job_status and job_cancel answer.
struct JobStatus {
  std::string id;
  std::string title;
  std::string output;       // the window from the requested offset
  std::int64_t offset = 0;  // absolute offset just past output: where to read next
  bool done = false;
  int exit = 0;
  std::string error;  // left out when empty
  std::int64_t runningSeconds = 0;
  bool admin = false;
  bool truncated = false;  // left out when false
};

core::Json toJson(const JobStatus& s);

// One running or finished script. Its output is kept as a window of the most recent bytes, and
// addressed by absolute offsets, so a supporter who polls too slowly learns what was lost.
class Job {
 public:
  static constexpr std::size_t kRetained = 2097152;  // output bytes kept per job
  static constexpr std::size_t kWindow = 65536;      // output bytes per status reply
  static constexpr auto kDeadline = 60min;
  static constexpr const char* kTimeoutText = "timeout after 60 minutes";

  Job(std::string id, std::string title, core::ContextPtr ctx);
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const std::string& id() const { return id_; }
  const std::string& title() const { return title_; }
  const core::ContextPtr& context() const { return ctx_; }

  // The sink of the process's output; always takes everything.
  void Write(std::string_view bytes);
  // The status with the output window from the absolute offset; `admin` is left false.
  JobStatus status(std::int64_t offset) const;
  // Records how the process ended, gives back the memory its output no longer needs, and ends
  // the job's context.
  void finish(const core::ProcessResult& result);
  // Kills the process; safe at any time, repeatedly, and after the end.
  void cancel() { ctx_->cancel(); }
  int exitStatus() const;

 private:
  const std::string id_;
  const std::string title_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const core::ContextPtr ctx_;

  mutable std::mutex mu_;
  // Guarded by mu_. The retained output is data_ from head_ on; the bytes before head_ are
  // dropped ones, cleared in bulk so that each write costs no more than its own length.
  std::string data_;
  std::size_t head_ = 0;
  std::int64_t base_ = 0;  // absolute offset of the first retained byte
  bool done_ = false;
  int exit_ = 0;
  std::string errMsg_;
};

// The jobs of one supporter. Each job runs on a thread of its own under the table's context; a
// closed table starts nothing more. Finished jobs stay to be polled until more than
// Limits::finished have finished after them: then the oldest is forgotten, and its output with it.
class JobTable {
 public:
  struct Limits {
    std::size_t running = 16;  // jobs running at once
    std::chrono::milliseconds deadline = Job::kDeadline;
    std::size_t finished = 16;  // finished jobs kept, the most recent ones
  };
  static constexpr const char* kTooManyJobs = "too many jobs running; wait for one to end";
  static constexpr const char* kClosed = kNotGranted;

  // How a job ended, for the activity feed: the job and its exit status.
  using OnEnd = std::function<void(const Job&, int exit)>;

  JobTable(core::ContextPtr parent, Limits limits);
  ~JobTable();
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;

  // Starts argv as a job titled `title`; onEnd runs on the job's thread once its process ended.
  // Returns once the program runs; one that cannot be started is refused and never entered.
  core::Result<std::shared_ptr<Job>> start(const std::string& title, std::vector<std::string> argv,
                                           OnEnd onEnd);
  // The job with this id, null when there is none.
  std::shared_ptr<Job> find(const std::string& id) const;
  // Kills every job, forgets them, starts nothing more, and waits for the job threads to end.
  void close();

 private:
  // Keeps the job that just finished and forgets the oldest one beyond Limits::finished.
  void keepFinished(const std::string& id);

  const core::ContextPtr parent_;
  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  // Guarded by mu_:
  bool closed_ = false;
  std::size_t threads_ = 0;  // job threads not yet ended
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::deque<std::string> finished_;  // ids of the finished jobs in jobs_, oldest first
};

// The command for a script: through the platform's elevation when administrator rights are
// asked for and the agent is not the superuser already, else through /bin/sh.
std::vector<std::string> scriptCommand(const std::string& script, bool admin,
                                       const platform::DesktopActions& actions,
                                       const platform::System& system);

}  // namespace tarnu::agentcore
