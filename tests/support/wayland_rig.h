#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/scoped.h"

namespace tarnu::testing {

// A child process whose standard output is read line by line on a thread of its own; its standard
// input is a pipe that the object closes when it goes, before it ends the child with SIGTERM.
class LinesChild {
 public:
  explicit LinesChild(std::vector<std::string> argv) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // dies with the test, even when the test crashes
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read(fd); });
  }
  LinesChild(const LinesChild&) = delete;
  LinesChild& operator=(const LinesChild&) = delete;
  ~LinesChild() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // The lines starting with `prefix` from index `since` on, once there are `n` of them or the
  // deadline has passed or the child has closed its output.
  std::vector<std::string> waitForLines(const std::string& prefix, std::size_t n,
                                        std::chrono::milliseconds timeout, std::size_t since = 0) {
    std::unique_lock lock(mu_);
    cond_.wait_for(lock, timeout, [&] { return closed_ || find(prefix, since).size() >= n; });
    return find(prefix, since);
  }
  bool waitFor(const std::string& prefix, std::chrono::milliseconds timeout,
               std::size_t since = 0) {
    return !waitForLines(prefix, 1, timeout, since).empty();
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  std::vector<std::string> find(const std::string& prefix, std::size_t since) const {
    std::vector<std::string> out;
    for (std::size_t i = since; i < lines_.size(); ++i) {
      if (lines_[i].rfind(prefix, 0) == 0) out.push_back(lines_[i]);
    }
    return out;
  }

  void read(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      std::lock_guard lock(mu_);
      lines_.push_back(std::exchange(line, {}));
      cond_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mu_);
    closed_ = true;
    cond_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cond_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

// The private Wayland desktop of tests/support/wayland (see its README): started with `options`,
// its environment set in this process while it runs. error() is the rig's reason when it could
// not start; tests skip with it.
class WaylandRig {
 public:
  static constexpr auto kStartTimeout = std::chrono::seconds(120);

  explicit WaylandRig(std::vector<std::string> options) {
    std::vector<std::string> argv{std::string(TARNU_WAYLAND_RIG_DIR) + "/wayland_rig.sh"};
    argv.insert(argv.end(), options.begin(), options.end());
    child_ = std::make_unique<LinesChild>(std::move(argv));
    if (!child_->waitFor("WAYLAND_RIG_READY=1", kStartTimeout)) {
      auto reason = child_->waitForLines("WAYLAND_RIG_ERROR=", 1, std::chrono::milliseconds(0));
      error_ = reason.empty()
                   ? "the Wayland rig did not start"
                   : reason.front().substr(std::string_view("WAYLAND_RIG_ERROR=").size());
      return;
    }
    for (const auto& line : child_->lines()) {
      auto eq = line.find('=');
      if (eq == std::string::npos || line == "WAYLAND_RIG_READY=1") continue;
      saved_.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  WaylandRig(const WaylandRig&) = delete;
  WaylandRig& operator=(const WaylandRig&) = delete;
  ~WaylandRig() {
    saved_.clear();
    child_.reset();  // closing its standard input takes the rig down
  }

  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<LinesChild> child_;
  std::string error_;
  std::deque<ScopedEnv> saved_;  // the rig's variables, set until the rig goes
};

// The rig's input probe: a fullscreen Wayland window, painted in `fill` (RRGGBB) when given, that
// prints the input it receives.
inline std::unique_ptr<LinesChild> startInputProbe(const std::string& fill = "") {
  std::vector<std::string> argv{"env", "NO_AT_BRIDGE=1", "/usr/bin/python3", "-u",
                                std::string(TARNU_WAYLAND_RIG_DIR) + "/input_probe.py"};
  if (!fill.empty()) argv.insert(argv.end(), {"--fill", fill});
  return std::make_unique<LinesChild>(std::move(argv));
}

// How many of the system's dialogs the rig's own approver has answered so far (its log's
// "pressed:" lines).
inline int dialogsAnswered() {
  const char* dir = getenv("WAYLAND_RIG_DIR");
  if (dir == nullptr) return 0;
  std::ifstream log(std::string(dir) + "/log/approver.log");
  int n = 0;
  for (std::string line; std::getline(log, line);) n += line.rfind("pressed:", 0) == 0 ? 1 : 0;
  return n;
}

// An approver of the test's own, for a rig started with --no-approver: it answers the dialogs
// from the moment it prints "approver ready" on, and prints a "pressed:" line for each.
inline std::unique_ptr<LinesChild> startApprover() {
  return std::make_unique<LinesChild>(std::vector<std::string>{
      "/usr/bin/python3", "-u", std::string(TARNU_WAYLAND_RIG_DIR) + "/portal_approver.py"});
}

}  // namespace tarnu::testing
