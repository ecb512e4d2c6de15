/*
 * Starts a node script as a child process and talks to it over two pipes, one command line out and
 * one JSON line back. The constructor spawns the child and waits for its first line; after that
 * send writes a command and readLine collects the reply, keeping surplus bytes in a buffer for the
 * next call. Failures show up as a null Json instead of an exception. The destructor asks the
 * driver to close before it ends the process.
 */
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

extern char** environ;

namespace tarnu::testing {

// The stream viewer in Chromium, driven by tests/browser/viewer_driver.mjs (run with node): one
// JSON line per command. `opened` holds the driver's first line, {"event":"opened", ...} once the
// page is loaded, or null when the browser did not start. `options` go to the driver after the
// address.
class ViewerDriver {
 public:
  ViewerDriver(const std::string& script, const std::string& url,
               const std::vector<std::string>& options = {}) {
    using namespace std::chrono_literals;
    // in carries commands to the child's standard input, out its standard output back. An early
    // return leaves the members at -1, which the destructor reads as nothing to close.
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the parent's ends: holding the write end of its own standard input,
    // it would never see end of file.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args{"node", script, url};
    args.insert(args.end(), options.begin(), options.end());
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Without preloads (a heap profiler on this process), which the browser must not inherit.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) envp.push_back(*e);
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // With the child's ends closed here, a read from the driver returns 0 once it has exited,
    // instead of waiting out the timeout.
    close(in[0]);
    close(out[1]);
    toDriver_ = in[1];
    fromDriver_ = out[0];
    if (pid_ > 0) opened = readLine(60s);
  }
  ViewerDriver(const ViewerDriver&) = delete;
  ViewerDriver& operator=(const ViewerDriver&) = delete;
  ~ViewerDriver() {
    using namespace std::chrono_literals;
    if (pid_ > 0) {
      (void)send("close", 20s);
      close(toDriver_);
      // Polls up to 100 times, 100 ms apart, giving the driver about ten seconds to exit by
      // itself.
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(100ms);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    } else if (toDriver_ >= 0) {
      close(toDriver_);
    }
    if (fromDriver_ >= 0) close(fromDriver_);
  }

  core::Json send(const std::string& command,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::string line = command + "\n";
    // A failed or partial write gives null at once, since no reply could be expected.
    if (write(toDriver_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    return readLine(timeout);
  }
  core::Json waitFrames(int n) { return send("wait " + std::to_string(n) + " 30000"); }

  core::Json opened;

 private:
  // Returns the next complete line parsed as JSON; a timeout, end of file or a line that does not
  // parse gives null. One deadline covers the whole line, so output arriving in pieces doesn't
  // extend the wait.
  core::Json readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return core::parse(line).value_or(core::Json());
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fromDriver_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[65536];
      ssize_t n = read(fromDriver_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int toDriver_ = -1;
  int fromDriver_ = -1;
  std::string buffer_;
};

}  // namespace tarnu::testing
