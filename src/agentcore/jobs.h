#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
  // Records how the process ended and ends the job's context.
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

// The command for a script: through the platform's elevation when administrator rights are
// asked for and the agent is not the superuser already, else through /bin/sh.
std::vector<std::string> scriptCommand(const std::string& script, bool admin,
                                       const platform::DesktopActions& actions,
                                       const platform::System& system);

// A decimal offset argument; anything unreadable counts as 0.
std::int64_t parseOffset(const std::string& text);

}  // namespace tarnu::agentcore
