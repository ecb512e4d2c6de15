#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "agentcore/file_access.h"

namespace tarnu::testing {

// Makes every file call of the tools on `path` hang in a real system call, as on a network file
// system that stopped answering: the helper thread blocks opening a FIFO that has no writer. The
// destructor lets the stuck calls go and waits for them, so nothing outlives the test.
class HungFileSystem {
 public:
  // Only the first `calls` file calls on path hang; later ones pass.
  HungFileSystem(const std::string& folder, std::string path,
                 int calls = std::numeric_limits<int>::max())
      : state_(std::make_shared<State>()) {
    state_->fifo = folder + "/hang-fifo";
    state_->path = std::move(path);
    state_->budget = calls;
    ::mkfifo(state_->fifo.c_str(), 0600);
    agentcore::setFileCallHookForTesting([state = state_](const std::string& path) {
      if (path != state->path) return;
      ++state->entered;
      if (state->released || state->budget-- <= 0) {
        ++state->left;
        return;
      }
      const int fd = ::open(state->fifo.c_str(), O_RDONLY | O_CLOEXEC);  // blocks: no writer
      if (fd >= 0) ::close(fd);
      ++state->left;
    });
  }
  HungFileSystem(const HungFileSystem&) = delete;
  HungFileSystem& operator=(const HungFileSystem&) = delete;
  ~HungFileSystem() {
    agentcore::setFileCallHookForTesting({});
    state_->released = true;  // a helper that comes to the hook late passes at once
    // A reader and writer in one never blocks and wakes every reader waiting in open.
    const int release = ::open(state_->fifo.c_str(), O_RDWR | O_CLOEXEC);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (state_->left < state_->entered && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (release >= 0) ::close(release);
  }

  int stuck() const { return state_->entered - state_->left; }
  // Waits up to a generous deadline until `count` calls hang.
  bool waitStuck(int count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stuck() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  struct State {
    std::string fifo;
    std::string path;
    std::atomic<int> entered{0};
    std::atomic<int> left{0};
    std::atomic<bool> released{false};
    std::atomic<int> budget{0};
  };
  std::shared_ptr<State> state_;
};

}  // namespace tarnu::testing
