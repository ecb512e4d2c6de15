// The input lock on X11: a tarnu-input-lock process holds it, so that the devices come back even
// when the agent dies (its end of the pipe closes, and the helper restores them).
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
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/input_lock.h"
#include "platform/system.h"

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

// The helper process holding one lock, and the thread that waits for its end.
class HelperLock final : public InputLock::Held {
 public:
  HelperLock(pid_t pid, int toHelper, int fromHelper, std::function<void()> onEscape)
      : pid_(pid), toHelper_(toHelper) {
    watcher_ = std::thread([this, fromHelper, onEscape = std::move(onEscape)] {
      while (readLine(fromHelper, -1)) {
      }
      ::close(fromHelper);
      ::waitpid(pid_, nullptr, 0);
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
      ::waitpid(pid, nullptr, 0);
      const std::string why = !first                         ? "no answer"
                              : first->starts_with("error ") ? first->substr(6)
                                                             : *first;
      return core::fail("input lock: " + why);
    }
    return std::make_unique<HelperLock>(pid, in[1], out[0], std::move(onEscape));
  }

 private:
  const std::string helper_;
  const std::string display_;
};

class NoInputLock final : public InputLock {
 public:
  bool available() override { return false; }
  core::Result<std::unique_ptr<Held>> lock(std::function<void()>) override {
    return core::fail("input lock not available");
  }
};

bool waylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (type && std::string_view(type) == "wayland") || (wayland && *wayland);
}

}  // namespace

std::shared_ptr<InputLock> x11InputLock(std::string helper, std::string display) {
  return std::make_shared<X11InputLock>(std::move(helper), std::move(display));
}

std::shared_ptr<InputLock> noInputLock() { return std::make_shared<NoInputLock>(); }

std::shared_ptr<InputLock> hostInputLock() {
  // XWayland would let the helper float only its own virtual devices: the desktop's stay live.
  if (waylandSession()) return noInputLock();
  const std::string program = hostSystem()->executablePath();
  return x11InputLock(program.substr(0, program.rfind('/') + 1) + kInputLockHelperName, "");
}

}  // namespace tarnu::platform
