// The input lock on X11: a tarnu-input-lock process holds it, so that the devices come back even
// when the agent dies (its end of the pipe closes, and the helper restores them). When the helper
// dies instead, the agent gives back what the helper's marks name.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/input_lock.h"
#include "platform/linux/linux.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_lock_marks.h"

extern char** environ;

namespace tarnu::platform {

namespace {

constexpr int kStartTimeoutMs = 10000;  // the helper's first line: the lock is on, or why not

// One line from fd (without its newline), waiting up to timeoutMs in all; nothing at the end of
// the stream or when time runs out.
std::optional<std::string> readLine(int fd, int timeoutMs) {
  std::string line;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

bool hasXInput2(const std::string& display) {
  Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!dpy) return false;
  int opcode, event, error, major = 2, minor = 2;
  const bool ok = XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) &&
                  XIQueryVersion(dpy, &major, &minor) == Success;
  XCloseDisplay(dpy);
  return ok;
}

// True while `pid` is a running tarnu-input-lock. A process we may not look at counts as
// running: it is not ours to judge.
bool lockHolderRuns(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return ::kill(pid, 0) == 0 || errno == EPERM;
  // "pid (name) state ...": the kernel keeps 15 characters of the name.
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) {
    return false;
  }
  const std::string name = stat.substr(open + 1, close - open - 1);
  const char state = stat[close + 2];
  return name == std::string_view(kInputLockHelperName).substr(0, 15) && state != 'Z' &&
         state != 'X';
}

// Waits for the helper `pid` to end, gives back every device it left floating (it was killed, or
// crashed) and reaps it. Reaped only afterwards, so that its pid names no other process meanwhile.
void reapHelper(pid_t pid, const std::string& display) {
  siginfo_t info;
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  if (auto x = x11::Connection::open(display)) {
    x11::giveBackMarked(x->get(), [pid](pid_t holder) { return holder == pid; });
  }
  ::waitpid(pid, nullptr, 0);
}

// The helper process holding one lock, and the thread that waits for its end.
class HelperLock final : public InputLock::Held {
 public:
  HelperLock(pid_t pid, std::string display, int toHelper, int fromHelper,
             std::function<void()> onEscape)
      : pid_(pid), toHelper_(toHelper) {
    watcher_ = std::thread(
        [this, display = std::move(display), fromHelper, onEscape = std::move(onEscape)] {
          while (readLine(fromHelper, -1)) {
          }
          ::close(fromHelper);
          reapHelper(pid_, display);
          if (!asked_) onEscape();  // an end nobody asked for is the person's way out
        });
  }
  ~HelperLock() override {
    asked_ = true;
    ::close(toHelper_);  // the end of its input: the helper gives everything back and ends
    watcher_.join();     // returns once the helper gave the devices back and ended
  }

 private:
  const pid_t pid_;
  const int toHelper_;
  std::atomic<bool> asked_ = false;
  std::thread watcher_;
};

class X11InputLock final : public InputLock {
 public:
  X11InputLock(std::string helper, std::string display)
      : helper_(std::move(helper)), display_(std::move(display)) {}

  bool available() override { return ::access(helper_.c_str(), X_OK) == 0 && hasXInput2(display_); }

  core::Result<std::unique_ptr<Held>> lock(std::function<void()> onEscape) override {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return core::fail("input lock: pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return core::fail("input lock: pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // It may outlive us: none of our descriptors (the relay's connection), not even those a
    // library opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A session of its own: a terminal's Ctrl+C or hang-up reaches the agent, which unlocks.
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (display_.empty() || !std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
    }
    if (!display_.empty()) env.push_back("DISPLAY=" + display_);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = helper_;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, helper_.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return core::fail("input lock: cannot start " + helper_);
    }
    auto first = readLine(out[0], kStartTimeoutMs);
    if (!first || !first->starts_with("locked")) {
      ::close(in[1]);  // a helper still busy locking gives everything back and ends
      ::close(out[0]);
      reapHelper(pid, display_);
      const std::string why = !first                         ? "no answer"
                              : first->starts_with("error ") ? first->substr(6)
                                                             : *first;
      return core::fail("input lock: " + why);
    }
    return std::make_unique<HelperLock>(pid, display_, in[1], out[0], std::move(onEscape));
  }

  void releaseAbandoned() override {
    if (auto x = x11::Connection::open(display_)) {
      x11::giveBackMarked(x->get(), [](pid_t holder) { return !lockHolderRuns(holder); });
    }
  }

 private:
  const std::string helper_;
  const std::string display_;
};

}  // namespace

std::shared_ptr<InputLock> x11InputLock(std::string helper, std::string display) {
  return std::make_shared<X11InputLock>(std::move(helper), std::move(display));
}

}  // namespace tarnu::platform
